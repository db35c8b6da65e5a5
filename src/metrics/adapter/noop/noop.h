// The collector used when monitoring is not configured: every registration
// returns a shared handle whose updates do nothing.
#pragma once

#include <memory>

#include "metrics/adapter/adapter.h"
#include "metrics/metrics.h"

namespace lumatrace::metrics::adapter::noop {

class Counter final : public adapter::Counter {
 public:
  void Add(int64_t, Labels) override {}
  void Inc(Labels) override {}
};

class Gauge final : public adapter::Gauge {
 public:
  void Add(int64_t, Labels) override {}
  void Inc(Labels) override {}
  void Set(int64_t, Labels) override {}
  void Sub(int64_t, Labels) override {}
};

class Timer final : public adapter::Timer {
 public:
  void Observe(int64_t, Labels) override {}
};

class Collector final : public MetricCollector {
 public:
  std::shared_ptr<adapter::Counter> RegisterCounter(const CollectorOptions& options) override;
  std::shared_ptr<adapter::Gauge> RegisterGauge(const CollectorOptions& options) override;
  std::shared_ptr<adapter::Timer> RegisterTimer(const CollectorOptions& options) override;
  void Shutdown() override {}
};

}  // namespace lumatrace::metrics::adapter::noop
