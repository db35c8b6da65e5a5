// Every C++ throw of the process passes here first: the thrower's stack is
// noted against the exception object, then the runtime's own throw runs.
// This file includes no C++ runtime header, whose declaration of the throw
// function differs from the compiler's built-in one.
#include <dlfcn.h>
#include <execinfo.h>

#include "server/http/throw_sites.h"

namespace lumatrace::server::http::throw_sites {
namespace {

thread_local ThrowSite recent[kRemembered];
thread_local std::size_t next = 0;

}  // namespace

const ThrowSite* Recent(std::size_t age) {
  return &recent[(next + kRemembered - 1 - age % kRemembered) % kRemembered];
}

void Forget(const ThrowSite* site) { const_cast<ThrowSite*>(site)->object = nullptr; }

}  // namespace lumatrace::server::http::throw_sites

extern "C" {

using RuntimeThrow = void (*)(void*, void*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  namespace ts = lumatrace::server::http::throw_sites;
  ts::ThrowSite& site = ts::recent[ts::next];
  ts::next = (ts::next + 1) % ts::kRemembered;
  site.object = object;
  site.type = type;
  site.depth = backtrace(site.frames, ts::kMaxFrames);
  // The trace starts at the thrower: whatever lies between it and here (this
  // function, a sanitizer's wrapper of backtrace) is left out.
  void* thrower = __builtin_return_address(0);
  site.first = 1;
  for (int i = 0; i < site.depth; ++i) {
    if (site.frames[i] == thrower) {
      site.first = i;
      break;
    }
  }
  static const auto real = reinterpret_cast<RuntimeThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  // Without the runtime's throw no exception can be raised at all; ending
  // the process is what an exception that nothing catches does.
  if (real == nullptr) __builtin_trap();
  real(object, type, destroy);
  __builtin_unreachable();
}

}  // extern "C"
