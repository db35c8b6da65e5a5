// The metric collector abstraction: every component counts through
// MetricCollector without knowing whether Prometheus, StatsD or nothing is
// behind it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "metrics/adapter/adapter.h"

namespace lumatrace::metrics {

class MetricCollector {
 public:
  virtual ~MetricCollector() = default;
  // Handles live as long as the collector. Registration never fails towards
  // the caller: a metric the collector refuses (a bad or duplicate name) is
  // logged as an error and gets a handle whose updates do nothing.
  virtual std::shared_ptr<adapter::Counter> RegisterCounter(
      const adapter::CollectorOptions& options) = 0;
  virtual std::shared_ptr<adapter::Gauge> RegisterGauge(
      const adapter::CollectorOptions& options) = 0;
  virtual std::shared_ptr<adapter::Timer> RegisterTimer(
      const adapter::CollectorOptions& options) = 0;
  virtual void Shutdown() = 0;
};

// What a collector that keeps or forwards label sets is built with.
struct CollectorSettings {
  // Distinct label sets kept per metric; past it, the device-chosen values of
  // a new label set are written as "other" (see CollectorOptions).
  size_t MaxSeriesPerMetric = adapter::kDefaultMaxSeriesPerMetric;
  // Where the collector reports what it refuses or folds: an error per
  // refused registration or update, one "metric_label_cap_reached" warning
  // per metric. Nothing is logged when null.
  std::shared_ptr<const logger::Logger> Logger = nullptr;
};

// The lines collectors write through CollectorSettings::Logger.
void LogLabelCapReached(const logger::Logger* logger, std::string_view metric, size_t cap);
void LogMetricRefused(const logger::Logger* logger, std::string_view metric, const Error& err);

struct StatsdConfig {
  std::string HostPort;     // "host"
  std::string Prefix;       // "prefix"
  int64_t FlushPeriod = 0;  // "flush_period", milliseconds
};

struct MonitoringConfig {
  int64_t PrometheusMetricsPort = 0;   // "prometheus_metrics_port"
  std::string PrometheusMetricsHost;   // "prometheus_metrics_host"
  std::optional<StatsdConfig> Statsd;  // "statsd"
  int64_t ProfilerPort = 0;            // "profiler_port"
  std::string ProfilerHost;            // "profiler_host"
  std::string ProfilingPath;           // "profiling_path"
  // Milliseconds between two process usage reports; 0 or less means a
  // minute. Tests shorten it.
  int64_t UsageReportPeriod = 0;  // "usage_report_period_ms"
  // Opened at start-up from ProfilingPath; never read from the file.
  std::shared_ptr<std::FILE> ProfilerFile;
};

// Prometheus when a metrics port is set, else StatsD when configured, else
// the no-op collector (after "config_skipping_empty_metrics_provider").
std::shared_ptr<MetricCollector> NewCollector(const MonitoringConfig* config,
                                              const logger::Logger& logger);

}  // namespace lumatrace::metrics
