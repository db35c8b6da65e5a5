// Configuration documents of any shape must decode or fail with an error
// value, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded =
      lumatrace::config::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  // A decoded configuration is a whole one, and failures always say why.
  if (decoded.ok() && decoded.value == nullptr) __builtin_trap();
  if (!decoded.ok() && decoded.err.message().empty()) __builtin_trap();
  return 0;
}
