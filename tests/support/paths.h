// Where the source tree and the build tree are, for tests that start the
// built binaries or read files of the repository.
//
// Every test file sees this header (the build includes it first), so the
// two names read as before, while the paths themselves are compiled into
// one file of the support library only: test files then compile the same in
// every clone, and a compiler cache shared between clones serves them.
#pragma once

#include <string>

namespace lumatrace::testing {
const std::string& SourceDir();
const std::string& BinaryDir();
}  // namespace lumatrace::testing

#define LUMATRACE_SOURCE_DIR (::lumatrace::testing::SourceDir())
#define LUMATRACE_BINARY_DIR (::lumatrace::testing::BinaryDir())
