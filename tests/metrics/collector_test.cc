/*
 * Checks which adapter NewCollector picks for a MonitoringConfig, and what that adapter then does.
 * The fixture sends the process-wide log sink to a temporary file, so a test can judge the choice
 * by the collector's dynamic type and by the JSON lines logged on the way. The StatsD tests also
 * listen on a local UDP receiver to see what is sent, or that nothing is. Prometheus metrics land
 * in the default registry, which outlives a single test, so Shutdown has to take them out again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "logger/logger.h"
#include "metrics/adapter/noop/noop.h"
#include "metrics/adapter/prometheus/prometheus.h"
#include "metrics/adapter/prometheus/registry.h"
#include "metrics/adapter/statsd/statsd.h"
#include "metrics/metrics.h"
#include "udp_receiver_helper.h"

namespace lumatrace::metrics {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Points the process-wide log sink at a temporary file, in the JSON layout,
// for the life of the fixture.
class NewCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp overwrites the X characters in place, so path_ must be a writable array; TearDown
    // unlinks the resulting name.
    std::snprintf(path_, sizeof(path_), "/tmp/lt_metrics_log_XXXXXX");
    fd_ = mkstemp(path_);
    ASSERT_GE(fd_, 0);
    logger::sink::SetOutputFd(fd_);
    auto made = logger::Logger::NewStructuredLogger("lumatrace", {}, nullptr);
    ASSERT_TRUE(made.ok()) << made.err.message();
    logger_ = made.value;
    logger_->SetJSONFormatter(true);
  }
  void TearDown() override {
    // The sink leaves the file before the descriptor is closed; otherwise later log lines would go
    // to a closed or reused descriptor number. TearDown also runs when SetUp fails, hence the
    // check on fd_.
    logger::sink::SetOutputFd(STDERR_FILENO);
    if (fd_ >= 0) ::close(fd_);
    unlink(path_);
  }
  std::string logged() const {
    // Flushing first brings pending lines into the file. Each call reads from the start, so the
    // result holds all that was logged since SetUp.
    logger::sink::Flush();
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  char path_[64] = {};
  int fd_ = -1;
  std::shared_ptr<logger::Logger> logger_;
};

TEST_F(NewCollectorTest, WithoutAProviderLogsAndReturnsTheNoopCollector) {
  MonitoringConfig empty;
  // A profiler port alone does not count as a metrics provider.
  empty.ProfilerPort = 6060;
  // The casts give both list elements one type, which the braced list needs to be deduced.
  for (const MonitoringConfig* config : {static_cast<const MonitoringConfig*>(nullptr),
                                         static_cast<const MonitoringConfig*>(&empty)}) {
    auto collector = NewCollector(config, *logger_);
    EXPECT_NE(dynamic_cast<adapter::noop::Collector*>(collector.get()), nullptr);
  }
  std::string log = logged();
  // Searching again from first + 1 proves that the null and the empty config each logged the
  // message.
  size_t first = log.find("\"msg\":\"config_skipping_empty_metrics_provider\"");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"config_skipping_empty_metrics_provider\"", first + 1),
            std::string::npos)
      << log;
  EXPECT_THAT(log, HasSubstr("\"activity\":true"));
}

TEST_F(NewCollectorTest, PrometheusWinsOverStatsdAndNothingIsSentOverUdp) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  MonitoringConfig config;
  config.PrometheusMetricsPort = 9090;
  config.Statsd = StatsdConfig{receiver.address(), "svc.", 10};
  auto collector = NewCollector(&config, *logger_);
  ASSERT_NE(dynamic_cast<adapter::prometheus::Collector*>(collector.get()), nullptr);
  collector->RegisterCounter({"lt_precedence_total", "Precedence check.", {}})->Inc({});
  EXPECT_THAT(adapter::prometheus::Registry::Default().Expose(),
              HasSubstr("lt_precedence_total 1\n"));
  collector->Shutdown();
  // With a 10 ms flush period, 300 ms would cover about thirty flushes, so silence means no StatsD
  // client is running.
  EXPECT_FALSE(receiver.WaitForLines(1, milliseconds(300)));
  EXPECT_THAT(logged(), Not(HasSubstr("new_statsd_client")));
}

TEST_F(NewCollectorTest, StatsdGetsItsSettingsAndADefaultFlushPeriod) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  const std::pair<int64_t, std::string> periods[] = {
      {0, "100ms"}, {-5, "100ms"}, {1000, "1s"}, {250, "250ms"}};
  for (const auto& [configured, text] : periods) {
    SCOPED_TRACE(configured);
    MonitoringConfig config;
    config.Statsd = StatsdConfig{receiver.address(), "svc.", configured};
    auto collector = NewCollector(&config, *logger_);
    auto* statsd = dynamic_cast<adapter::statsd::Collector*>(collector.get());
    ASSERT_NE(statsd, nullptr);
    // Zero and negative periods fall back to 100 ms: -5 gives 100, while 250 stays 250.
    EXPECT_EQ(statsd->client().flush_period(), milliseconds(configured > 0 ? configured : 100));
    EXPECT_THAT(logged(), HasSubstr("\"flush_period\":\"" + text + "\""));
    collector->Shutdown();
  }
  std::string log = logged();
  EXPECT_THAT(log, HasSubstr("\"msg\":\"new_statsd_client\""));
  EXPECT_THAT(log, HasSubstr("\"address\":\"" + receiver.address() + "\""));
  EXPECT_THAT(log, Not(HasSubstr("config_skipping_empty_metrics_provider")));
}

TEST_F(NewCollectorTest, StatsdCollectorSendsWithItsPrefix) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  MonitoringConfig config;
  config.Statsd = StatsdConfig{receiver.address(), "svc.", 0};
  auto collector = NewCollector(&config, *logger_);
  collector->RegisterCounter({"records", "", {"record_type"}})->Inc({{"record_type", "alerts"}});
  // The default period sends it without Shutdown.
  ASSERT_TRUE(receiver.WaitForLines(1, milliseconds(3000)));
  // The prefix is joined directly to the name, the label follows as a comma-separated tag, then
  // the value 1 and the counter type.
  EXPECT_EQ(receiver.lines().front(), "svc.records,record_type=alerts:1|c");
  collector->Shutdown();
}

TEST(NoopCollector, SharesEmptyHandlesThatAcceptEverything) {
  adapter::noop::Collector a;
  adapter::noop::Collector b;
  auto counter = a.RegisterCounter({"x", "", {"l"}});
  // Handles are the same object across collectors, even for different names and labels.
  EXPECT_EQ(counter, b.RegisterCounter({"y", "", {}}));
  EXPECT_EQ(a.RegisterGauge({"x", "", {}}), b.RegisterGauge({"x", "", {}}));
  EXPECT_EQ(a.RegisterTimer({"x", "", {}}), b.RegisterTimer({"x", "", {}}));
  // Invalid names and mismatched labels are only a Prometheus concern.
  a.RegisterGauge({"not a name", "", {}})->Set(-1, {{"whatever", "x"}});
  counter->Add(5, {});
  a.RegisterTimer({"t", "", {}})->Observe(1, {});
  a.Shutdown();
  a.Shutdown();
  // The gauge with the invalid name must not have reached the Prometheus registry.
  EXPECT_THAT(adapter::prometheus::Registry::Default().Expose(), Not(HasSubstr("not a name")));
}

}  // namespace
}  // namespace lumatrace::metrics
