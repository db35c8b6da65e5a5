/*
 * Picks the metrics backend from the monitoring configuration and writes the log lines that
 * collectors use to report folded labels and refused metrics. The settings handed to the
 * Prometheus or StatsD collector carry a logger of their own.
 */
#include "metrics/metrics.h"

#include <chrono>

#include "metrics/adapter/noop/noop.h"
#include "metrics/adapter/prometheus/prometheus.h"
#include "metrics/adapter/statsd/statsd.h"

namespace lumatrace::metrics {

void LogLabelCapReached(const logger::Logger* logger, std::string_view metric, size_t cap) {
  if (logger == nullptr) return;
  logger->Log(logger::WARN, "metric_label_cap_reached",
              {{"metric", std::string(metric)}, {"cap", cap}});
}

void LogMetricRefused(const logger::Logger* logger, std::string_view metric, const Error& err) {
  if (logger == nullptr) return;
  logger->ErrorLog("metric_refused", err, {{"metric", std::string(metric)}});
}

std::shared_ptr<MetricCollector> NewCollector(const MonitoringConfig* config,
                                              const logger::Logger& logger) {
  CollectorSettings settings;
  // A copy on the heap, so the collector can go on logging after the caller's logger is gone.
  settings.Logger = std::make_shared<const logger::Logger>(logger);
  // A null config, or a port of zero or below, counts as not set and falls through to the next
  // choice.
  if (config != nullptr && config->PrometheusMetricsPort > 0) {
    return std::make_shared<adapter::prometheus::Collector>(
        adapter::prometheus::Registry::Default(), std::move(settings));
  }
  if (config != nullptr && config->Statsd) {
    const StatsdConfig& statsd = *config->Statsd;
    std::chrono::milliseconds flush_period(statsd.FlushPeriod);
    // A period left at its default of 0, or a negative one, becomes 100 ms; 250 stays 250.
    if (flush_period <= std::chrono::milliseconds::zero()) {
      flush_period = std::chrono::milliseconds(100);
    }
    return adapter::statsd::NewCollector(statsd.HostPort, statsd.Prefix, logger, flush_period,
                                         std::move(settings));
  }
  logger.ActivityLog("config_skipping_empty_metrics_provider", {});
  return std::make_shared<adapter::noop::Collector>();
}

}  // namespace lumatrace::metrics
