#include "datastore/simple/transformers/timestamps.h"

#include <fmt/format.h>

#include <ctime>

namespace lumatrace::datastore::simple::transformers {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

void normalise(int64_t& seconds, int64_t& nanos) {
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    seconds -= 1;
  }
}

}  // namespace

int64_t unixSeconds(int64_t seconds, int32_t nanos) {
  int64_t n = nanos;
  normalise(seconds, n);
  return seconds;
}

std::string formatTimestamp(int64_t seconds, int32_t nanos) {
  int64_t n = nanos;
  normalise(seconds, n);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return fmt::format("{}s", seconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n != 0) {
    std::string frac = fmt::format("{:09}", n);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace lumatrace::datastore::simple::transformers
