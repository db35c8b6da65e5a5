// What any load run that got acknowledgements must report of its timing,
// whichever transport carried it.
#pragma once

#include <gtest/gtest.h>

#include "device/load.h"

namespace lumatrace::clients::device {

inline void ExpectTimingsOfAnsweredRun(const LoadReport& r) {
  EXPECT_GT(r.acksPerSecond, 0);
  EXPECT_GT(r.maxMs, 0);
  EXPECT_LE(r.p50Ms, r.p99Ms);
  EXPECT_LE(r.p99Ms, r.p999Ms);
  EXPECT_LE(r.p999Ms, r.maxMs);
}

}  // namespace lumatrace::clients::device
