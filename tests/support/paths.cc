/*
 * Returns two directory paths taken from build-time macros, each kept in a function-local static
 * string.
 */
#include "paths.h"

namespace lumatrace::testing {

const std::string& SourceDir() {
  static const std::string dir = LUMATRACE_SOURCE_DIR_PATH;
  return dir;
}

const std::string& BinaryDir() {
  static const std::string dir = LUMATRACE_BINARY_DIR_PATH;
  return dir;
}

}  // namespace lumatrace::testing
