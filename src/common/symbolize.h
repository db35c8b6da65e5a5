// Names for code addresses of this process, for fault traces and the
// profiler's symbol service. The dynamic linker knows only what a module
// exports; the server's own functions are mostly internal (coroutine bodies,
// anonymous namespaces, compiler clones), so the module's full symbol table
// is read from its file as well, once per module, when the file has one (a
// stripped binary has none, and then only exported names are found).
#pragma once

#include <cstdint>
#include <string>

namespace lumatrace {

struct CodeLocation {
  std::string name;      // demangled function name; empty when unknown
  std::string module;    // path of the module holding the address; empty when none
  uintptr_t offset = 0;  // address - the module's load address
};

// Safe from any thread. Reading a module's symbol table the first time costs
// a read of its file; later lookups are a search in memory.
CodeLocation Symbolize(uintptr_t address);

}  // namespace lumatrace
