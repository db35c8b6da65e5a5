// Free pages are given back to the system past the allowance, and kept
// below it. Runs on tcmalloc, as the server does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/monitoring/usage.h"

namespace lumatrace::server::monitoring {
namespace {

size_t property(const char* name) {
  using GetProperty = int (*)(const char*, size_t*);
  static auto* get =
      reinterpret_cast<GetProperty>(::dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  size_t v = 0;
  if (get == nullptr || get(name, &v) == 0) ADD_FAILURE() << "no tcmalloc property " << name;
  return v;
}

// Allocates and frees `mib` MiB in blocks too large for the size-class
// caches: their pages go straight back to the page heap as free pages.
void churn(int mib) {
  std::vector<void*> blocks;
  for (int i = 0; i < mib; ++i) {
    void* p = std::malloc(1 << 20);
    std::memset(p, 1, 1 << 20);
    blocks.push_back(p);
  }
  for (void* p : blocks) std::free(p);
}

TEST(ReleaseFreeHeap, GivesBackFreePagesPastTheAllowanceOnly) {
  constexpr int64_t kKeep = 16 << 20;
  // Start from nothing held.
  ReleaseFreeHeap(0);
  const size_t unmappedBefore = property("tcmalloc.pageheap_unmapped_bytes");

  churn(8);
  ASSERT_GE(property("tcmalloc.pageheap_free_bytes"), size_t{8} << 20);
  EXPECT_EQ(ReleaseFreeHeap(kKeep), 0) << "within the allowance";
  EXPECT_GE(property("tcmalloc.pageheap_free_bytes"), size_t{8} << 20);

  churn(64);
  const int64_t held = ReleaseFreeHeap(kKeep);
  EXPECT_GE(held, int64_t{64} << 20);
  EXPECT_LT(property("tcmalloc.pageheap_free_bytes"), size_t{1} << 20);
  EXPECT_GE(property("tcmalloc.pageheap_unmapped_bytes"), unmappedBefore + (size_t{64} << 20));
  EXPECT_EQ(ReleaseFreeHeap(kKeep), 0) << "nothing left to give back";
}

}  // namespace
}  // namespace lumatrace::server::monitoring
