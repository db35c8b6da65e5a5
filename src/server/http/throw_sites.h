// The stacks noted at the last few throws of the calling thread; written by
// the throw hook, read by FaultTrace. Plain types only: the hook's file must
// not see the C++ runtime's own declarations.
#pragma once

#include <cstddef>

namespace lumatrace::server::http::throw_sites {

constexpr int kMaxFrames = 64;
// A few, so that an exception thrown and handled on the way (a destructor's,
// a library's own) does not push out the fault's.
constexpr std::size_t kRemembered = 4;

struct ThrowSite {
  const void* object = nullptr;
  const void* type = nullptr;  // the std::type_info of the thrown object
  int depth = 0;
  int first = 0;  // frames before it are the hook's own
  void* frames[kMaxFrames] = {};
};

// This thread's notes, newest first (kRemembered of them, unused ones with
// no object).
const ThrowSite* Recent(std::size_t age);
// Forgets a note once its fault has been reported: the object's memory may
// carry another exception later.
void Forget(const ThrowSite* site);

}  // namespace lumatrace::server::http::throw_sites
