/*
 * Checks the coroutine that carries the log sink's dropped-line count into a metrics counter,
 * first while nothing is lost and then after a stalled output has made the queue overflow. A
 * summing collector takes the place of the metrics backend, and the coroutine advances only while
 * the test runs the io_context.
 */
#include "app/log_metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>

#include "logger/logger.h"
#include "logger/stalled_pipe.h"
#include "support/log_capture.h"

namespace lumatrace::app {
namespace {

using namespace std::chrono_literals;

class SummingCollector : public metrics::MetricCollector {
 public:
  struct Sum : metrics::adapter::Counter {
    void Add(int64_t v, metrics::adapter::Labels) override { total += v; }
    void Inc(metrics::adapter::Labels) override { ++total; }
    std::atomic<int64_t> total{0};
  };
  std::shared_ptr<metrics::adapter::Counter> RegisterCounter(
      const metrics::adapter::CollectorOptions& o) override {
    name = o.Name;
    // Hands out the one shared Sum, so the test can read what the coroutine adds.
    return sum;
  }
  std::shared_ptr<metrics::adapter::Gauge> RegisterGauge(
      const metrics::adapter::CollectorOptions&) override {
    return nullptr;
  }
  std::shared_ptr<metrics::adapter::Timer> RegisterTimer(
      const metrics::adapter::CollectorOptions&) override {
    return nullptr;
  }
  void Shutdown() override {}
  std::string name;
  std::shared_ptr<Sum> sum = std::make_shared<Sum>();
};

TEST(DroppedLogLines, AreCountedAsTheyHappen) {
  testing::LogCapture capture;
  auto collector = std::make_shared<SummingCollector>();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, CountDroppedLogLines(collector, 5ms), boost::asio::detached);
  io.run_for(20ms);
  EXPECT_EQ(collector->name, "log_lines_dropped_total");
  EXPECT_EQ(collector->sum->total, 0) << "nothing was dropped yet";

  // A stalled output fills the queue; what does not fit is dropped.
  logger::testing::StalledPipe stalled;
  logger::sink::SetOutputFd(stalled.writeEnd());
  // The sink's count is cumulative, so the test works with the difference.
  const uint64_t before = logger::sink::DroppedLines();
  for (size_t i = 0; i < 2 * logger::sink::kMaxQueuedLines; ++i) {
    capture.logger()->ActivityLog("filler");
  }
  const uint64_t dropped = logger::sink::DroppedLines() - before;
  ASSERT_GT(dropped, 0u);
  // The flood came while the context stood idle, so this second run must pick up the whole
  // difference.
  io.restart();
  io.run_for(30ms);
  EXPECT_EQ(collector->sum->total, static_cast<int64_t>(dropped));
  stalled.StartDraining();
  // The sink must let go of the pipe's descriptor before `stalled` is destroyed.
  logger::sink::SetOutputFd(capture.fd());
  stalled.Finish();
}

}  // namespace
}  // namespace lumatrace::app
