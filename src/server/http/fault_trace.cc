#include "server/http/fault_trace.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <typeinfo>

#include "common/symbolize.h"
#include "server/http/throw_sites.h"

namespace lumatrace::server::http {
namespace {

// "function (module+0xoffset)": the demangled name where the module's
// symbols give one, and always the module and the offset within it, which
// addr2line turns into a name and a line offline.
std::string describeFrame(void* address) {
  CodeLocation where = Symbolize(reinterpret_cast<std::uintptr_t>(address));
  if (where.module.empty()) return fmt::format("?? ({})", address);
  return fmt::format("{} ({}+{:#x})", where.name.empty() ? "??" : where.name, where.module,
                     where.offset);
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

std::string DescribeFault(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what() + FaultTrace(dynamic_cast<const void*>(&e), &typeid(e));
  } catch (...) {
    return "unknown fault" + FaultTrace(nullptr, nullptr);
  }
}

}  // namespace lumatrace::server::http
