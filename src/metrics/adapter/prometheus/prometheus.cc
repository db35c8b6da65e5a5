/*
 * Turns metric updates into relaxed atomic operations on the series that MetricVec::With finds or
 * creates for the given labels. Registration builds a vector, enters it in the registry and
 * remembers it, so that Shutdown can take it out again. A refused registration falls back to a
 * no-op handle, so callers get a usable handle either way.
 */
#include "metrics/adapter/prometheus/prometheus.h"

#include "metrics/adapter/noop/noop.h"

namespace lumatrace::metrics::adapter::prometheus {

void Counter::Add(int64_t value, Labels labels) {
  // The lookup comes before the sign test, so adding zero or a negative amount still creates the
  // series, and it is exposed as 0.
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
  // Sum and count are separate atomics: a scrape between the two steps can show the new sum with
  // the old count.
  series.value.fetch_add(value, std::memory_order_relaxed);
  series.count.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<MetricVec> Collector::registerVec(MetricType type,
                                                  const CollectorOptions& options) {
  SeriesLimit limit;
  limit.max_series = settings_.MaxSeriesPerMetric;
  limit.device_labels = options.DeviceLabels;
  // The vectors report through the logger the collector was built with; it
  // is shared, so a vector may outlive the collector.
  std::shared_ptr<const logger::Logger> logger = settings_.Logger;
  limit.cap_reached = [logger](const MetricVec& vec) {
    LogLabelCapReached(logger.get(), vec.name(), vec.max_series());
  };
  limit.update_refused = [logger](const MetricVec& vec, const Error& err) {
    LogMetricRefused(logger.get(), vec.name(), err);
  };
  auto made = MetricVec::New(type, options.Name, options.Help, options.Labels, std::move(limit));
  Error err = made.err;
  // The vector goes into the registry before collectors_, so a refused one is never kept for
  // Shutdown to remove.
  if (err.ok()) err = registry_.Register(made.value);
  if (err) {
    LogMetricRefused(logger.get(), options.Name, err);
    return nullptr;
  }
  std::lock_guard lock(mu_);
  collectors_.push_back(made.value);
  return made.value;
}

std::shared_ptr<adapter::Counter> Collector::RegisterCounter(const CollectorOptions& options) {
  if (auto vec = registerVec(MetricType::kCounter, options)) {
    return std::make_shared<Counter>(std::move(vec));
  }
  return noop::Collector().RegisterCounter(options);
}

std::shared_ptr<adapter::Gauge> Collector::RegisterGauge(const CollectorOptions& options) {
  if (auto vec = registerVec(MetricType::kGauge, options)) {
    return std::make_shared<Gauge>(std::move(vec));
  }
  return noop::Collector().RegisterGauge(options);
}

std::shared_ptr<adapter::Timer> Collector::RegisterTimer(const CollectorOptions& options) {
  if (auto vec = registerVec(MetricType::kSummary, options)) {
    return std::make_shared<Timer>(std::move(vec));
  }
  return noop::Collector().RegisterTimer(options);
}

void Collector::Shutdown() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // Handles share ownership of their vector, so updates through them still work after this; they
  // just no longer reach a scrape of this registry.
  for (const auto& vec : collectors_) registry_.Unregister(vec.get());
}

}  // namespace lumatrace::metrics::adapter::prometheus
