// Heap allocations of the calling thread since it started, counted by the
// replaced global operator new of alloc_count.cc: a benchmark reads it
// before and after its loop and reports the difference per operation.
#pragma once

#include <cstdint>

namespace lumatrace::bench {

uint64_t ThreadAllocations();

}  // namespace lumatrace::bench
