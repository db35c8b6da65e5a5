// Configuration documents of any shape must decode or fail with an error
// value, never crash or hang. The back-ends' sections are decoded through
// the same table start-up uses, so every back-end's decoder is reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/backends.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto sections = lumatrace::app::BackendSections();
  auto decoded = lumatrace::config::DecodeConfig(
      std::string_view(reinterpret_cast<const char*>(data), size), sections);
  // A decoded configuration is a whole one, and failures always say why.
  if (decoded.ok() && decoded.value == nullptr) __builtin_trap();
  if (!decoded.ok() && decoded.err.message().empty()) __builtin_trap();
  return 0;
}
