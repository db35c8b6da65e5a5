#include "server/http/fault_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <typeinfo>

#include "server/http/throw_sites.h"

namespace lumatrace::server::http {
namespace {

// "function (module+0xoffset)": the demangled name where the module exports
// the function, and always the module and the offset within it, which
// addr2line turns into a name and a line offline.
std::string describeFrame(void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return fmt::format("?? ({})", address);
  }
  std::string name = "??";
  if (info.dli_sname != nullptr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
  }
  const auto offset =
      reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  return fmt::format("{} ({}+{:#x})", name, info.dli_fname, offset);
}

std::string formatFrames(void* const* frames, int depth, int skip) {
  std::string out;
  for (int i = skip; i < depth; ++i)
    out += fmt::format("\n#{} {}", i - skip, describeFrame(frames[i]));
  return out;
}

}  // namespace

std::string FaultTrace(const void* exceptionObject, const std::type_info* type) {
  for (std::size_t age = 0; exceptionObject != nullptr && age < throw_sites::kRemembered; ++age) {
    const throw_sites::ThrowSite* site = throw_sites::Recent(age);
    // The type as well as the address: the memory of an exception already
    // gone may carry this one.
    if (site->object != exceptionObject || site->type == nullptr ||
        *static_cast<const std::type_info*>(site->type) != *type) {
      continue;
    }
    std::string trace = formatFrames(site->frames, site->depth, site->first);
    throw_sites::Forget(site);
    return trace;
  }
  void* frames[throw_sites::kMaxFrames];
  const int depth = backtrace(frames, throw_sites::kMaxFrames);
  return formatFrames(frames, depth, 1);
}

}  // namespace lumatrace::server::http
