// Code addresses to names: the program's internal functions, which the
// dynamic linker cannot name, as well as exported ones.
#include "common/symbolize.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace lumatrace {
namespace {

// Internal linkage: never in the dynamic symbol table, whatever the link
// options.
[[gnu::noinline]] int internalStep(int x) { return x * 3 + 1; }

TEST(Symbolize, NamesAnInternalFunctionOfTheProgram) {
  const auto at = reinterpret_cast<uintptr_t>(&internalStep) + 1;
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(at), &info), 0);
  EXPECT_EQ(info.dli_sname, nullptr) << "the dynamic linker names it too; the case shows nothing";

  CodeLocation where = Symbolize(at);
  EXPECT_NE(where.name.find("internalStep"), std::string::npos) << where.name;
  EXPECT_FALSE(where.module.empty());
  EXPECT_EQ(where.offset, at - reinterpret_cast<uintptr_t>(info.dli_fbase));
  EXPECT_EQ(internalStep(1), 4);
}

TEST(Symbolize, ALibraryFunctionAndAnAddressOfNoModule) {
  // Whichever library holds it (libc, or a sanitizer's interceptor).
  const auto at = reinterpret_cast<uintptr_t>(&std::qsort) + 1;
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(at), &info), 0);
  CodeLocation lib = Symbolize(at);
  EXPECT_NE(lib.name.find("qsort"), std::string::npos) << lib.name;
  EXPECT_EQ(lib.module, info.dli_fname);
  EXPECT_EQ(lib.offset, at - reinterpret_cast<uintptr_t>(info.dli_fbase));

  CodeLocation none = Symbolize(16);
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.module, "");
}

}  // namespace
}  // namespace lumatrace
