// The metric collector abstraction: every component counts through
// MetricCollector without knowing whether Prometheus, StatsD or nothing is
// behind it.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "logger/logger.h"
#include "metrics/adapter/adapter.h"

namespace lumatrace::metrics {

class MetricCollector {
 public:
  virtual ~MetricCollector() = default;
  // Handles live as long as the collector. Registration never fails towards
  // the caller; a duplicate name or a bad name stops the process.
  virtual std::shared_ptr<adapter::Counter> RegisterCounter(
      const adapter::CollectorOptions& options) = 0;
  virtual std::shared_ptr<adapter::Gauge> RegisterGauge(
      const adapter::CollectorOptions& options) = 0;
  virtual std::shared_ptr<adapter::Timer> RegisterTimer(
      const adapter::CollectorOptions& options) = 0;
  virtual void Shutdown() = 0;
};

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
  // Opened at start-up from ProfilingPath; never read from the file.
  std::shared_ptr<std::FILE> ProfilerFile;
};

// Prometheus when a metrics port is set, else StatsD when configured, else
// the no-op collector (after "config_skipping_empty_metrics_provider").
std::shared_ptr<MetricCollector> NewCollector(const MonitoringConfig* config,
                                              const logger::Logger& logger);

}  // namespace lumatrace::metrics
