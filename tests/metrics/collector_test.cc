#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "metrics/adapter/noop/noop.h"
#include "metrics/adapter/prometheus/prometheus.h"
#include "metrics/adapter/prometheus/registry.h"
#include "metrics/adapter/statsd/statsd.h"
#include "metrics/metrics.h"
#include "support/log_capture.h"
#include "udp_receiver_helper.h"

namespace lumatrace::metrics {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The sink's lines in the JSON layout for the life of the fixture.
class NewCollectorTest : public ::testing::Test {
 protected:
  std::string logged() const { return log_.Text(); }

  lumatrace::testing::LogCapture log_{lumatrace::testing::LogCapture::Layout::kJSON};
  const std::shared_ptr<logger::Logger>& logger_ = log_.logger();
};

TEST_F(NewCollectorTest, WithoutAProviderLogsAndReturnsTheNoopCollector) {
  MonitoringConfig empty;
  empty.ProfilerPort = 6060;
  for (const MonitoringConfig* config : {static_cast<const MonitoringConfig*>(nullptr),
                                         static_cast<const MonitoringConfig*>(&empty)}) {
    auto collector = NewCollector(config, *logger_);
    EXPECT_NE(dynamic_cast<adapter::noop::Collector*>(collector.get()), nullptr);
  }
  std::string log = logged();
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
  EXPECT_EQ(receiver.lines().front(), "svc.records,record_type=alerts:1|c");
  collector->Shutdown();
}

// The log lines of `log` that carry `needle`.
std::vector<std::string> linesWith(const std::string& log, std::string_view needle) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A device making up record types: six on one metric, four on another, with
// earlier types coming back after the cap was met.
void sendMadeUpTypes(MetricCollector& collector) {
  auto records = collector.RegisterCounter({"lt_cap_record_total", "Records.", {"record_type"}});
  auto dispatched =
      collector.RegisterCounter({"lt_cap_dispatch_total", "Dispatched.", {"record_type"}});
  for (const char* type : {"a", "b", "c", "d", "a", "e", "f", "b"}) {
    records->Inc({{"record_type", type}});
  }
  for (const char* type : {"p", "q", "r", "s"}) dispatched->Inc({{"record_type", type}});
}

void expectOneCapWarningPerMetric(const std::string& log) {
  for (const char* metric : {"lt_cap_record_total", "lt_cap_dispatch_total"}) {
    SCOPED_TRACE(metric);
    std::vector<std::string> warnings =
        linesWith(log, std::string("\"metric\":\"") + metric + "\"");
    ASSERT_EQ(warnings.size(), 1u) << log;
    EXPECT_THAT(warnings[0], HasSubstr("\"msg\":\"metric_label_cap_reached\""));
    EXPECT_THAT(warnings[0], HasSubstr("\"level\":\"warning\""));
    EXPECT_THAT(warnings[0], HasSubstr("\"cap\":3"));
  }
  EXPECT_EQ(linesWith(log, "metric_label_cap_reached").size(), 2u) << log;
}

using CollectorLogTest = NewCollectorTest;

TEST_F(CollectorLogTest, PrometheusFoldsPastTheCapAndWarnsOncePerMetric) {
  adapter::prometheus::Registry registry;
  adapter::prometheus::Collector collector(registry, {.MaxSeriesPerMetric = 3, .Logger = logger_});
  sendMadeUpTypes(collector);
  EXPECT_EQ(registry.Expose(),
            "# HELP lt_cap_dispatch_total Dispatched.\n"
            "# TYPE lt_cap_dispatch_total counter\n"
            "lt_cap_dispatch_total{record_type=\"other\"} 1\n"
            "lt_cap_dispatch_total{record_type=\"p\"} 1\n"
            "lt_cap_dispatch_total{record_type=\"q\"} 1\n"
            "lt_cap_dispatch_total{record_type=\"r\"} 1\n"
            "# HELP lt_cap_record_total Records.\n"
            "# TYPE lt_cap_record_total counter\n"
            "lt_cap_record_total{record_type=\"a\"} 2\n"
            "lt_cap_record_total{record_type=\"b\"} 2\n"
            "lt_cap_record_total{record_type=\"c\"} 1\n"
            "lt_cap_record_total{record_type=\"other\"} 3\n");
  expectOneCapWarningPerMetric(logged());
}

TEST_F(CollectorLogTest, StatsdFoldsPastTheCapAndWarnsOncePerMetric) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  auto collector =
      adapter::statsd::NewCollector(receiver.address(), "", *logger_, milliseconds(10000),
                                    {.MaxSeriesPerMetric = 3, .Logger = logger_});
  sendMadeUpTypes(*collector);
  collector->Shutdown();
  ASSERT_TRUE(receiver.WaitForLines(12, milliseconds(3000)));
  std::vector<std::string> types;
  for (const std::string& line : receiver.lines()) {
    types.push_back(line.substr(line.find('=') + 1, line.find(':') - line.find('=') - 1));
  }
  EXPECT_THAT(types, ::testing::ElementsAre("a", "b", "c", "other", "a", "other", "other", "b", "p",
                                            "q", "r", "other"));
  expectOneCapWarningPerMetric(logged());
}

TEST_F(CollectorLogTest, RefusedRegistrationsAndUpdatesAreLoggedAsErrors) {
  adapter::prometheus::Registry registry;
  adapter::prometheus::Collector collector(registry, {.Logger = logger_});
  auto counter = collector.RegisterCounter({"lt_refused_total", "", {"record_type"}});
  collector.RegisterGauge({"lt_refused_total", "", {}})->Set(1, {});
  collector.RegisterCounter({"lt-bad", "", {}})->Inc({});
  for (int i = 0; i < 3; ++i) counter->Inc({{"vin", "x"}});
  counter->Inc({{"record_type", "alerts"}});

  std::string log = logged();
  std::vector<std::string> refused = linesWith(log, "\"msg\":\"metric_refused\"");
  ASSERT_EQ(refused.size(), 3u) << log;
  for (const std::string& line : refused) EXPECT_THAT(line, HasSubstr("\"level\":\"error\""));
  EXPECT_THAT(refused[0], HasSubstr("already registered"));
  EXPECT_THAT(refused[1], HasSubstr("\\\"lt-bad\\\" is not a valid metric name"));
  EXPECT_THAT(refused[2], HasSubstr("inconsistent label names"));
  EXPECT_THAT(registry.Expose(), HasSubstr("lt_refused_total{record_type=\"alerts\"} 1\n"));

  // The collector start-up builds reports through the logger it was given.
  MonitoringConfig config;
  config.PrometheusMetricsPort = 9090;
  auto configured = NewCollector(&config, *logger_);
  configured->RegisterGauge({"process_open_fds", "", {}});
  EXPECT_EQ(linesWith(logged(), "\"metric\":\"process_open_fds\"").size(), 1u) << logged();
  configured->Shutdown();
}

TEST(NoopCollector, SharesEmptyHandlesThatAcceptEverything) {
  adapter::noop::Collector a;
  adapter::noop::Collector b;
  auto counter = a.RegisterCounter({"x", "", {"l"}});
  EXPECT_EQ(counter, b.RegisterCounter({"y", "", {}}));
  EXPECT_EQ(a.RegisterGauge({"x", "", {}}), b.RegisterGauge({"x", "", {}}));
  EXPECT_EQ(a.RegisterTimer({"x", "", {}}), b.RegisterTimer({"x", "", {}}));
  // Invalid names and mismatched labels are only a Prometheus concern.
  a.RegisterGauge({"not a name", "", {}})->Set(-1, {{"whatever", "x"}});
  counter->Add(5, {});
  a.RegisterTimer({"t", "", {}})->Observe(1, {});
  a.Shutdown();
  a.Shutdown();
  EXPECT_THAT(adapter::prometheus::Registry::Default().Expose(), Not(HasSubstr("not a name")));
}

}  // namespace
}  // namespace lumatrace::metrics
