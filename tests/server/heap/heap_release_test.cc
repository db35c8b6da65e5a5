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

TEST(ReleaseFreeHeap, GivesBackFreePagesPastTheAllowanceInBoundedCalls) {
  constexpr int64_t kKeep = 16 << 20;
  constexpr int64_t kMost = 24 << 20;
  constexpr int64_t kAll = int64_t{1} << 40;
  // Start from nothing held.
  ReleaseFreeHeap(0, kAll);
  const size_t unmappedBefore = property("tcmalloc.pageheap_unmapped_bytes");

  churn(8);
  ASSERT_GE(property("tcmalloc.pageheap_free_bytes"), size_t{8} << 20);
  EXPECT_EQ(ReleaseFreeHeap(kKeep, kMost), 0) << "within the allowance";
  EXPECT_GE(property("tcmalloc.pageheap_free_bytes"), size_t{8} << 20);

  churn(64);
  const size_t freeBefore = property("tcmalloc.pageheap_free_bytes");
  ASSERT_GE(freeBefore, size_t{64} << 20);
  // Asked for the bound (tcmalloc gives back whole free spans, so it may be
  // more when the free pages lie in one).
  EXPECT_EQ(ReleaseFreeHeap(kKeep, kMost), kMost);
  EXPECT_LE(property("tcmalloc.pageheap_free_bytes"), freeBefore - kMost);
  EXPECT_GE(property("tcmalloc.pageheap_unmapped_bytes"), unmappedBefore + kMost);

  // Later calls take it down to the allowance, and then give nothing back.
  for (int i = 0; i < 10 && ReleaseFreeHeap(kKeep, kMost) > 0; ++i) {
  }
  EXPECT_LE(property("tcmalloc.pageheap_free_bytes"), size_t{kKeep});
  EXPECT_EQ(ReleaseFreeHeap(kKeep, kMost), 0) << "nothing left past the allowance";
}

}  // namespace
}  // namespace lumatrace::server::monitoring
