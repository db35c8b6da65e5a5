#include "metrics/adapter/prometheus/prometheus.h"

namespace lumatrace::metrics::adapter::prometheus {

void Counter::Add(int64_t value, Labels labels) {
  Series& series = counter_->With(labels);
  if (value > 0) series.value.fetch_add(value, std::memory_order_relaxed);
}

void Counter::Inc(Labels labels) {
  counter_->With(labels).value.fetch_add(1, std::memory_order_relaxed);
}

void Gauge::Add(int64_t value, Labels labels) {
  gauge_->With(labels).value.fetch_add(value, std::memory_order_relaxed);
}

void Gauge::Inc(Labels labels) {
  gauge_->With(labels).value.fetch_add(1, std::memory_order_relaxed);
}

void Gauge::Set(int64_t value, Labels labels) {
  gauge_->With(labels).value.store(value, std::memory_order_relaxed);
}

void Gauge::Sub(int64_t value, Labels labels) {
  gauge_->With(labels).value.fetch_sub(value, std::memory_order_relaxed);
}

void Timer::Observe(int64_t value, Labels labels) {
  Series& series = timer_->With(labels);
  series.value.fetch_add(value, std::memory_order_relaxed);
  series.count.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<MetricVec> Collector::registerVec(MetricType type,
                                                  const CollectorOptions& options) {
  auto vec = std::make_shared<MetricVec>(type, options.Name, options.Help, options.Labels);
  registry_.MustRegister(vec);
  std::lock_guard lock(mu_);
  collectors_.push_back(vec);
  return vec;
}

std::shared_ptr<adapter::Counter> Collector::RegisterCounter(const CollectorOptions& options) {
  return std::make_shared<Counter>(registerVec(MetricType::kCounter, options));
}

std::shared_ptr<adapter::Gauge> Collector::RegisterGauge(const CollectorOptions& options) {
  return std::make_shared<Gauge>(registerVec(MetricType::kGauge, options));
}

std::shared_ptr<adapter::Timer> Collector::RegisterTimer(const CollectorOptions& options) {
  return std::make_shared<Timer>(registerVec(MetricType::kSummary, options));
}

void Collector::Shutdown() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  for (const auto& vec : collectors_) registry_.Unregister(vec.get());
}

}  // namespace lumatrace::metrics::adapter::prometheus
