// The Prometheus metric collector: every registered metric is a labelled
// vector in a registry (the process-wide one unless told otherwise), scraped
// over HTTP by the metrics listener.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "metrics/adapter/adapter.h"
#include "metrics/adapter/prometheus/registry.h"
#include "metrics/metrics.h"

namespace lumatrace::metrics::adapter::prometheus {

class Counter final : public adapter::Counter {
 public:
  explicit Counter(std::shared_ptr<MetricVec> counter) : counter_(std::move(counter)) {}
  // A counter only grows: a negative amount is ignored rather than letting
  // the series go down, which rate() would read as a reset.
  void Add(int64_t value, Labels labels) override;
  void Inc(Labels labels) override;

 private:
  std::shared_ptr<MetricVec> counter_;
};

class Gauge final : public adapter::Gauge {
 public:
  explicit Gauge(std::shared_ptr<MetricVec> gauge) : gauge_(std::move(gauge)) {}
  void Add(int64_t value, Labels labels) override;
  void Inc(Labels labels) override;
  void Set(int64_t value, Labels labels) override;
  void Sub(int64_t value, Labels labels) override;

 private:
  std::shared_ptr<MetricVec> gauge_;
};

// A summary without quantiles: the exposition shows only the running sum and
// count of each label set.
class Timer final : public adapter::Timer {
 public:
  explicit Timer(std::shared_ptr<MetricVec> timer) : timer_(std::move(timer)) {}
  void Observe(int64_t value, Labels labels) override;

 private:
  std::shared_ptr<MetricVec> timer_;
};

class Collector final : public MetricCollector {
 public:
  explicit Collector(Registry& registry = Registry::Default(), CollectorSettings settings = {})
      : registry_(registry), settings_(std::move(settings)) {}

  // A metric the registry refuses (see MetricVec::Check, Registry::Register)
  // is logged as "metric_refused" and gets a handle that does nothing.
  std::shared_ptr<adapter::Counter> RegisterCounter(const CollectorOptions& options) override;
  std::shared_ptr<adapter::Gauge> RegisterGauge(const CollectorOptions& options) override;
  std::shared_ptr<adapter::Timer> RegisterTimer(const CollectorOptions& options) override;
  // Removes every metric this collector registered from the registry, so a
  // later scrape no longer shows them. Later calls do nothing.
  void Shutdown() override;

 private:
  std::shared_ptr<MetricVec> registerVec(MetricType type, const CollectorOptions& options);

  Registry& registry_;
  const CollectorSettings settings_;
  std::mutex mu_;
  std::vector<std::shared_ptr<MetricVec>> collectors_;
  bool stopped_ = false;
};

}  // namespace lumatrace::metrics::adapter::prometheus
