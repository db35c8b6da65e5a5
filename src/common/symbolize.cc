/*
 * Turns a code address into a module path, an offset and a demangled name. Symbolize first finds
 * the loaded segment that covers the address, then searches that module's own symbol table for the
 * offset from its load address, and falls back on what dladdr reports when this gives no name.
 * Tables are read from the module's file on first use and kept in a cache guarded by one mutex.
 */
#include "common/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace lumatrace {
namespace {

// The functions of one module's symbol table, by address relative to the
// module's load address.
struct SymbolTable {
  struct Entry {
    uint64_t start;
    uint64_t end;
    uint32_t name;  // offset into names
  };
  std::vector<Entry> entries;  // sorted by start
  std::string names;

  const char* Find(uint64_t at) const {
    // upper_bound yields the first entry starting after `at`, so the one before it is the sole
    // candidate. With functions at [0x100, 0x140) and [0x200, 0x220), both 0x13f and 0x150 step
    // back to the first entry; 0x13f lies inside it, while 0x150 fails the end check and gives
    // null.
    auto it = std::upper_bound(entries.begin(), entries.end(), at,
                               [](uint64_t a, const Entry& e) { return a < e.start; });
    if (it == entries.begin()) return nullptr;
    --it;
    return at < it->end ? names.c_str() + it->name : nullptr;
  }
};

bool readAt(int fd, void* into, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(into);
  while (size > 0) {
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped; end of
    // file or an error fails the whole read.
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The STT_FUNC symbols of the file's .symtab; empty when it has none or is
// not a 64-bit ELF file.
std::shared_ptr<const SymbolTable> loadTable(const std::string& path) {
  // The early returns below hand back this table rather than null, which lets tableOf cache a
  // failed read like a successful one.
  auto table = std::make_shared<SymbolTable>();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  Elf64_Ehdr eh{};
  if (!readAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shnum == 0) {
    return table;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
    return table;
  }
  for (const auto& sh : sections) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size() ||
        sh.sh_entsize != sizeof(Elf64_Sym)) {
      continue;
    }
    const auto& strSection = sections[sh.sh_link];
    std::vector<Elf64_Sym> symbols(sh.sh_size / sizeof(Elf64_Sym));
    std::string strings(strSection.sh_size, '\0');
    if (!readAt(fd, symbols.data(), symbols.size() * sizeof(Elf64_Sym), sh.sh_offset) ||
        !readAt(fd, strings.data(), strings.size(), strSection.sh_offset)) {
      return table;
    }
    for (const auto& sym : symbols) {
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_size == 0 ||
          sym.st_name >= strings.size()) {
        continue;
      }
      const char* name = strings.c_str() + sym.st_name;
      // The offset is taken before the name is appended, so it points at the name's first byte.
      // Offsets stay right when `names` reallocates as it grows; pointers would not.
      table->entries.push_back(
          {sym.st_value, sym.st_value + sym.st_size, static_cast<uint32_t>(table->names.size())});
      table->names.append(name).push_back('\0');
    }
  }
  std::sort(
      table->entries.begin(), table->entries.end(),
      [](const SymbolTable::Entry& a, const SymbolTable::Entry& b) { return a.start < b.start; });
  return table;
}

std::shared_ptr<const SymbolTable> tableOf(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const SymbolTable>> tables;
  std::lock_guard lock(mu);
  auto& table = tables[path];
  // The lock is held across the load, so threads asking for the same path at once read the file a
  // single time.
  if (!table) table = loadTable(path);
  return table;
}

// The loaded module holding `address`: its file and load address.
struct Module {
  std::string path;
  uintptr_t base = 0;
  bool found = false;
};

Module moduleOf(uintptr_t address) {
  struct Search {
    uintptr_t address;
    Module module;
  } search{address, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          // Segment addresses are relative to the load address: with dlpi_addr 0x7f0000000000,
          // p_vaddr 0x1000 and p_memsz 0x2000, the segment runs from 0x7f0000001000 up to but
          // excluding 0x7f0000003000.
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (s->address >= start && s->address < start + ph.p_memsz) {
            // The program itself has no name here.
            s->module.path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0'
                                 ? info->dlpi_name
                                 : "/proc/self/exe";
            s->module.base = info->dlpi_addr;
            s->module.found = true;
            return 1;
          }
        }
        return 0;
      },
      &search);
  return search.module;
}

std::string demangle(const char* name) {
  int status = 0;
  // With null buffers the result is malloc'ed, hence the free below, which accepts null. A name
  // that cannot be demangled, such as a C function's, is returned as it stands.
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : name;
  std::free(demangled);
  return out;
}

}  // namespace

CodeLocation Symbolize(uintptr_t address) {
  CodeLocation where;
  Module module = moduleOf(address);
  Dl_info info{};
  const bool known = ::dladdr(reinterpret_cast<void*>(address), &info) != 0;
  if (module.found) {
    // The path the dynamic linker was given for the program is how it was
    // started; the module's own name says more.
    where.module =
        module.path == "/proc/self/exe" && known && info.dli_fname ? info.dli_fname : module.path;
    where.offset = address - module.base;
    // The temporary shared_ptr is gone once this condition is evaluated; the name stays valid
    // because the cache in tableOf keeps its own reference to the table.
    if (const char* name = tableOf(module.path)->Find(address - module.base)) {
      where.name = demangle(name);
      return where;
    }
  } else if (known && info.dli_fname != nullptr) {
    where.module = info.dli_fname;
    where.offset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  // Reached when no module matched or its table had no function at this offset; without an
  // exported symbol either, the name stays empty.
  if (known && info.dli_sname != nullptr) where.name = demangle(info.dli_sname);
  return where;
}

}  // namespace lumatrace
