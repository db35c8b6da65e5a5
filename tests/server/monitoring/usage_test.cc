// The usage report's rules for the collection rates, which the running
// server never reaches (it has no collector, so its figures stay zero).
#include "server/monitoring/usage.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/recording_collector.h"

namespace lumatrace::server::monitoring {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The usage gauges are registered once per process, on the first collector
// they are given, so every case of this binary shares one recorder; each
// starts from no values.
class UsageReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { gauges.ClearValues(); }
  static inline testing::RecordingCollector gauges;
};

UsageSample sample(uint64_t pauseNs, uint64_t numGC) {
  UsageSample s;
  s.tasks = 7;
  s.heapBytes = 4096;
  s.stackBytes = 1024;
  s.pauseTotalNs = pauseNs;
  s.numGC = numGC;
  return s;
}

TEST_F(UsageReporterTest, RatesNeedAPreviousReportWithCollectionsAndAWholeSecond) {
  const auto start = std::chrono::steady_clock::now();
  UsageReporter reporter(gauges, start);

  // First report: the figures, but no rate, whatever the collection figures.
  reporter.Report(sample(2'500'000, 4), start + seconds(60));
  EXPECT_EQ(gauges.Find("num_tasks"), 7);
  EXPECT_EQ(gauges.Find("memory_allocated_bytes"), 4096);
  EXPECT_EQ(gauges.Find("memory_heap"), 4096);
  EXPECT_EQ(gauges.Find("memory_stack"), 1024);
  EXPECT_EQ(gauges.Find("gc_total_pause"), 2);  // whole milliseconds
  EXPECT_FALSE(gauges.Find("gc_pause_per_second"));
  EXPECT_FALSE(gauges.Find("gc_per_second"));

  // Ten and a half seconds later: +30 ms of pauses, +25 collections.
  reporter.Report(sample(32'500'000, 29), start + seconds(70) + milliseconds(500));
  EXPECT_EQ(gauges.Find("gc_pause_per_second"), 3);  // 30 ms / 10 s
  EXPECT_EQ(gauges.Find("gc_per_second"), 2);        // 25 / 10, truncated

  // Less than a second later the rates are skipped, not divided by zero.
  reporter.Report(sample(90'000'000, 100), start + seconds(71));
  EXPECT_EQ(gauges.Find("gc_pause_per_second"), 3);
  EXPECT_EQ(gauges.Find("gc_per_second"), 2);
  EXPECT_EQ(gauges.Find("gc_total_pause"), 90);
}

TEST_F(UsageReporterTest, NoRateWhileNoCollectionHappened) {
  const auto start = std::chrono::steady_clock::now();
  UsageReporter reporter(gauges, start);
  for (int i = 1; i <= 3; ++i) reporter.Report(sample(0, 0), start + seconds(60 * i));
  EXPECT_EQ(gauges.Find("gc_total_pause"), 0);
  EXPECT_FALSE(gauges.Find("gc_pause_per_second"));
  EXPECT_FALSE(gauges.Find("gc_per_second"));
}

}  // namespace
}  // namespace lumatrace::server::monitoring
