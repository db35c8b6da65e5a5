// The sliding-log limiter of a connection's messages.
#include "server/streaming/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lumatrace::server {
namespace {

using std::chrono::seconds;

TEST(SlidingLogLimiter, AcceptsUpToTheLimitPerWindow) {
  using Clock = streaming::SlidingLogLimiter::Clock;
  streaming::SlidingLogLimiter limiter(3, seconds(60));
  Clock::time_point t0{};
  // Three fit, the fourth inside the window is refused and not recorded.
  EXPECT_TRUE(limiter.Allow(t0));
  EXPECT_TRUE(limiter.Allow(t0 + seconds(10)));
  EXPECT_TRUE(limiter.Allow(t0 + seconds(20)));
  EXPECT_FALSE(limiter.Allow(t0 + seconds(59)));
  // The oldest (t0) is a full window back: replaced, and the next oldest is
  // now t0+10.
  EXPECT_TRUE(limiter.Allow(t0 + seconds(60)));
  EXPECT_FALSE(limiter.Allow(t0 + seconds(69)));
  EXPECT_TRUE(limiter.Allow(t0 + seconds(70)));
  EXPECT_TRUE(limiter.Allow(t0 + seconds(80)));
  EXPECT_FALSE(limiter.Allow(t0 + seconds(81)));

  streaming::SlidingLogLimiter none(0, seconds(1));
  EXPECT_FALSE(none.Allow(t0));
  EXPECT_FALSE(none.Allow(t0 + seconds(100)));
}

}  // namespace
}  // namespace lumatrace::server
