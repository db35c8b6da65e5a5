// Code addresses to names: the program's internal functions, which the
// dynamic linker cannot name, as well as exported ones.
#include "common/symbolize.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace lumatrace {
namespace {

// Internal linkage: never in the dynamic symbol table, whatever the link
// options, so only the module's own symbol table can name them.
[[gnu::noinline]] int internalStep(int x) { return x * 3 + 1; }

struct Stepper {
  [[gnu::noinline]] static int Twice(int x) { return x * 2; }
};

template <int N>
[[gnu::noinline]] int scaled(int x) {
  return x * N;
}

// What binutils' nm reads from the module's file for the function holding
// `offset` (relative to the load address), demangled as the symbolizer does;
// empty when nm names none.
std::string NameByNm(const std::string& module, uintptr_t offset) {
  const std::string command = "nm -C -S --defined-only '" + module + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
  if (!out) return "";
  char line[4096];
  while (std::fgets(line, sizeof line, out.get()) != nullptr) {
    std::istringstream fields(line);
    std::string value, size, type;
    if (!(fields >> value >> size >> type) || (type != "t" && type != "T")) continue;
    const uintptr_t start = std::stoull(value, nullptr, 16);
    const uintptr_t length = std::stoull(size, nullptr, 16);
    if (offset < start || offset >= start + length) continue;
    std::string name;
    std::getline(fields >> std::ws, name);
    return name;
  }
  return "";
}

TEST(Symbolize, NamesInternalFunctionsOfTheProgramAsNmDoes) {
  struct Case {
    const char* what;
    uintptr_t address;
    const char* name_part;
  };
  const Case cases[] = {
      {"a function of an anonymous namespace", reinterpret_cast<uintptr_t>(&internalStep),
       "internalStep"},
      {"a static member function", reinterpret_cast<uintptr_t>(&Stepper::Twice), "Stepper::Twice"},
      {"a template instance", reinterpret_cast<uintptr_t>(&scaled<3>), "scaled<3>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An address inside the function, not only its first byte.
    const uintptr_t at = c.address + 1;
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(at), &info), 0);
    EXPECT_EQ(info.dli_sname, nullptr) << "the dynamic linker names it too; the case shows nothing";

    CodeLocation where = Symbolize(at);
    EXPECT_EQ(where.module, info.dli_fname);
    EXPECT_EQ(where.offset, at - reinterpret_cast<uintptr_t>(info.dli_fbase));
    const std::string expected = NameByNm(where.module, where.offset);
    ASSERT_NE(expected.find(c.name_part), std::string::npos)
        << "nm names " << expected << " at 0x" << std::hex << where.offset;
    EXPECT_EQ(where.name, expected);
  }
}

TEST(Symbolize, ALibraryFunctionAndAnAddressOfNoModule) {
  // Whichever library holds it (libc, or a sanitizer's interceptor).
  const auto at = reinterpret_cast<uintptr_t>(&std::qsort) + 1;
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(at), &info), 0);
  CodeLocation lib = Symbolize(at);
  EXPECT_NE(lib.name.find("qsort"), std::string::npos) << lib.name;
  EXPECT_EQ(lib.module, info.dli_fname);
  EXPECT_EQ(lib.offset, at - reinterpret_cast<uintptr_t>(info.dli_fbase));

  CodeLocation none = Symbolize(16);
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.module, "");
}

}  // namespace
}  // namespace lumatrace
