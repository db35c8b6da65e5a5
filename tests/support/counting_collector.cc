/*
 * Counts what code under test adds to its counters, so that a test can compare totals by series
 * key. A registered counter builds the key from its name and labels and hands the amount to the
 * collector, whose map and name list share one mutex. Gauges and timers go to a no-op collector
 * and leave nothing to read back.
 */
#include "counting_collector.h"

#include "metrics/adapter/noop/noop.h"

namespace lumatrace::testing {
namespace {

class CountingCounter : public metrics::adapter::Counter {
 public:
  CountingCounter(CountingCollector& owner, std::string name)
      : owner_(owner), name_(std::move(name)) {}
  void Add(int64_t v, metrics::adapter::Labels labels) override {
    // Labels are joined in the order given: the name hits with labels a=1 and b=2 becomes
    // hits{a=1,b=2}, and no labels gives hits{}. Get needs exactly this text.
    std::string key = name_ + "{";
    bool first = true;
    for (const auto& l : labels) {
      if (!first) key += ",";
      first = false;
      key += std::string(l.name) + "=" + std::string(l.value);
    }
    owner_.add(key + "}", v);
  }
  void Inc(metrics::adapter::Labels labels) override { Add(1, labels); }

 private:
  // A reference, so the collector must outlive the counters it hands out.
  CountingCollector& owner_;
  std::string name_;
};

metrics::adapter::noop::Collector& noop() {
  static metrics::adapter::noop::Collector c;
  return c;
}

}  // namespace

std::shared_ptr<metrics::adapter::Counter> CountingCollector::RegisterCounter(
    const metrics::adapter::CollectorOptions& options) {
  {
    std::lock_guard lock(mu_);
    names_.push_back(options.Name);
  }
  return std::make_shared<CountingCounter>(*this, options.Name);
}

std::shared_ptr<metrics::adapter::Gauge> CountingCollector::RegisterGauge(
    const metrics::adapter::CollectorOptions& options) {
  return noop().RegisterGauge(options);
}

std::shared_ptr<metrics::adapter::Timer> CountingCollector::RegisterTimer(
    const metrics::adapter::CollectorOptions& options) {
  return noop().RegisterTimer(options);
}

int64_t CountingCollector::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> CountingCollector::Names() const {
  std::lock_guard lock(mu_);
  return names_;
}

void CountingCollector::add(const std::string& key, int64_t delta) {
  std::lock_guard lock(mu_);
  counts_[key] += delta;
}

}  // namespace lumatrace::testing
