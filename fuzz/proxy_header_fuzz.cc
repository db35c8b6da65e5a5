// The first bytes of a connection to a listener behind a load balancer come
// from anyone who can reach the port. The parser must take any bytes without
// crashing, keep to its bounds, and give the same verdict however the bytes
// are cut: a reader that asks again with more bytes relies on that.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/proxy/header.h"

namespace proxy = lumatrace::server::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  proxy::ParseResult whole = proxy::Parse(in);
  switch (whole.status) {
    case proxy::Status::kComplete:
      if (whole.consumed == 0 || whole.consumed > size || whole.consumed > proxy::kMaxHeaderBytes)
        __builtin_trap();
      if (whole.header.version != 1 && whole.header.version != 2) __builtin_trap();
      if (whole.header.source.has_value() != whole.header.destination.has_value()) __builtin_trap();
      if (whole.header.source && proxy::Format(*whole.header.source).empty()) __builtin_trap();
      break;
    case proxy::Status::kNeedMore:
      if (size >= proxy::kMaxHeaderBytes) __builtin_trap();
      break;
    case proxy::Status::kInvalid:
      if (whole.error.empty()) __builtin_trap();
      break;
  }
  // Every prefix is undecided or already gives the same verdict.
  const size_t limit = size < proxy::kMaxHeaderBytes ? size : proxy::kMaxHeaderBytes;
  for (size_t cut = 0; cut < limit; ++cut) {
    proxy::ParseResult part = proxy::Parse(in.substr(0, cut));
    if (part.status == proxy::Status::kNeedMore) continue;
    if (part.status != whole.status) __builtin_trap();
    if (part.status == proxy::Status::kComplete && part.consumed != whole.consumed)
      __builtin_trap();
  }
  return 0;
}
