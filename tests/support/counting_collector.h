// A metric collector for back-end tests: counts every counter update under
// "<metric>{<label>=<value>,...}" (labels in the order given) and remembers
// the names registered. Gauges and timers are no-ops. A package registers
// its metrics once per process, so a test binary shares one collector and
// compares before and after.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace lumatrace::testing {

class CountingCollector : public metrics::MetricCollector {
 public:
  std::shared_ptr<metrics::adapter::Counter> RegisterCounter(
      const metrics::adapter::CollectorOptions& options) override;
  std::shared_ptr<metrics::adapter::Gauge> RegisterGauge(
      const metrics::adapter::CollectorOptions& options) override;
  std::shared_ptr<metrics::adapter::Timer> RegisterTimer(
      const metrics::adapter::CollectorOptions& options) override;
  void Shutdown() override {}

  // The count of one series, 0 when it was never updated.
  int64_t Get(const std::string& key) const;
  // Counter names in the order they were registered.
  std::vector<std::string> Names() const;

  void add(const std::string& key, int64_t delta);

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> counts_;
  std::vector<std::string> names_;
};

}  // namespace lumatrace::testing
