// A sliding-log rate limiter: it remembers the arrival times of at most
// `limit` accepted messages. A message is accepted while fewer are held, or
// when the oldest lies at least `interval` back (it is then replaced by the
// newest); otherwise it is refused and nothing is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace lumatrace::server::streaming {

class SlidingLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  SlidingLogLimiter(int64_t limit, Clock::duration interval)
      : limit_(limit > 0 ? static_cast<size_t>(limit) : 0), interval_(interval) {}

  bool Allow(Clock::time_point now) {
    if (times_.size() < limit_) {
      // A ring that grows to the limit on demand: idle sockets hold nothing.
      times_.push_back(now);
      return true;
    }
    if (limit_ == 0) return false;
    Clock::time_point& oldest = times_[head_];
    if (now - oldest >= interval_) {
      oldest = now;
      head_ = (head_ + 1) % limit_;
      return true;
    }
    return false;
  }

 private:
  size_t limit_;
  Clock::duration interval_;
  std::vector<Clock::time_point> times_;
  size_t head_ = 0;  // index of the oldest time once the ring is full
};

}  // namespace lumatrace::server::streaming
