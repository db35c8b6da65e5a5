/*
 * Tests how a set of metric handles moves from no-op ones to real ones on a collector. Registered
 * runs the registration function once at construction against the no-op adapter, and again when
 * Ensure first gets a non-null collector; from then on Ensure and Get give the same object. The
 * second test races eight threads through that first call. Both tests bump a process-wide count of
 * registration runs.
 */
#include "metrics/registered.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/adapter/noop/noop.h"
#include "metrics/metrics.h"
#include "support/recording_collector.h"

namespace lumatrace::metrics {
namespace {

using testing::RecordingCollector;

struct PackageMetrics {
  std::shared_ptr<adapter::Counter> records;
  std::shared_ptr<adapter::Gauge> connections;
  std::shared_ptr<adapter::Timer> latency;
};

// Grows across the tests of this process, so a test has to compare differences, not the absolute
// value.
std::atomic<int> register_calls{0};

// The order of these calls is checked through collector.Names(), so moving one means changing that
// expectation too.
void registerPackageMetrics(MetricCollector& c, PackageMetrics& m) {
  register_calls.fetch_add(1);
  m.records = c.RegisterCounter({"records_total", "Records.", {"record_type"}});
  m.connections = c.RegisterGauge({"connections", "Connections.", {}});
  m.latency = c.RegisterTimer({"latency_ms", "Latency.", {}});
}

TEST(Registered, HandlesDoNothingBeforeRegistration) {
  Registered<PackageMetrics> metrics(registerPackageMetrics);
  RecordingCollector collector;
  // A null collector, as before start-up has built one, registers nothing.
  const PackageMetrics& before = metrics.Ensure(nullptr);
  EXPECT_FALSE(metrics.IsRegistered());
  ASSERT_NE(before.records, nullptr);
  ASSERT_NE(before.connections, nullptr);
  ASSERT_NE(before.latency, nullptr);
  EXPECT_NE(dynamic_cast<adapter::noop::Counter*>(before.records.get()), nullptr);
  before.records->Inc({{"record_type", "alerts"}});
  before.connections->Set(3, {});
  before.latency->Observe(5, {});

  const PackageMetrics& after = metrics.Ensure(&collector);
  EXPECT_TRUE(metrics.IsRegistered());
  EXPECT_EQ(collector.Names(),
            (std::vector<std::string>{"records_total", "connections", "latency_ms"}));
  EXPECT_EQ(&after, &metrics.Get());
  after.records->Inc({{"record_type", "alerts"}});
  after.latency->Observe(5, {});
  // Only the updates after registration reached the collector.
  EXPECT_EQ(collector.Value("records_total", {{"record_type", "alerts"}}), 1);
  EXPECT_EQ(collector.Value("latency_ms"), 5);
  // Set(3) went to the no-op gauge and is not replayed on registration, so the real gauge has no
  // value at all.
  EXPECT_EQ(collector.Find("connections"), std::nullopt);
}

TEST(Registered, ConcurrentFirstCallsRegisterOnceWithOneCollector) {
  constexpr int kThreads = 8;
  const int calls_before = register_calls.load();
  Registered<PackageMetrics> metrics(registerPackageMetrics);
  std::vector<std::unique_ptr<RecordingCollector>> collectors;
  for (int i = 0; i < kThreads; ++i) collectors.push_back(std::make_unique<RecordingCollector>());
  // Holds the threads back until all eight have arrived, so that their first Ensure calls overlap.
  std::latch start(kThreads);
  std::vector<const PackageMetrics*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const PackageMetrics& m = metrics.Ensure(collectors[i].get());
      // Every caller gets fully registered handles, never the no-op ones.
      m.records->Inc({{"record_type", "alerts"}});
      // Each thread writes its own element, so the vector needs no lock; join makes the writes
      // visible below.
      seen[i] = &m;
    });
  }
  for (auto& thread : threads) thread.join();

  // One call for the no-op set at construction, one for the registration.
  EXPECT_EQ(register_calls.load() - calls_before, 2);
  int registered_with = 0;
  for (const auto& c : collectors) {
    if (c->Registrations() == 0) continue;
    ++registered_with;
    EXPECT_EQ(c->Registrations(), 3);
    // The winning collector also receives the increments of the threads whose own collector lost:
    // 8 in total.
    EXPECT_EQ(c->Value("records_total", {{"record_type", "alerts"}}), kThreads);
  }
  EXPECT_EQ(registered_with, 1);
  for (const PackageMetrics* m : seen) EXPECT_EQ(m, &metrics.Get());

  // Later calls, with another collector, register nothing.
  RecordingCollector late;
  metrics.Ensure(&late);
  EXPECT_EQ(late.Registrations(), 0);
}

}  // namespace
}  // namespace lumatrace::metrics
