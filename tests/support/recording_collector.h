// A metric collector that remembers what the code under test reported: every
// update by series, "<metric>{<label>=<value>,...}" with the labels in the
// order the update gave them (counters and timers add, gauges add or set),
// and every registration with its options. Safe to update from any thread.
//
// A package registers its metrics once per process, with the first collector
// it sees, so a test binary usually shares one collector and compares the
// figures before and after a case.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace lumatrace::testing {

class RecordingCollector : public metrics::MetricCollector {
 public:
  using LabelValues = std::vector<std::pair<std::string, std::string>>;

  std::shared_ptr<metrics::adapter::Counter> RegisterCounter(
      const metrics::adapter::CollectorOptions& options) override;
  std::shared_ptr<metrics::adapter::Gauge> RegisterGauge(
      const metrics::adapter::CollectorOptions& options) override;
  std::shared_ptr<metrics::adapter::Timer> RegisterTimer(
      const metrics::adapter::CollectorOptions& options) override;
  void Shutdown() override {}

  // The series key of a metric and its label values, as updates record it.
  static std::string Key(const std::string& name, const LabelValues& labels = {});

  // The figure of one series; none when it was never updated.
  std::optional<int64_t> Find(const std::string& name, const LabelValues& labels = {}) const;
  // The same, 0 when it was never updated.
  int64_t Value(const std::string& name, const LabelValues& labels = {}) const;
  // The figure under a whole series key, 0 when it was never updated.
  int64_t Get(const std::string& key) const;

  // Every metric registered, by name, and the names in the order registered.
  std::map<std::string, metrics::adapter::CollectorOptions> Registered() const;
  std::vector<std::string> Names() const;
  int Registrations() const;

  // Forgets the figures (not the registrations), for cases that share the
  // collector of the process.
  void ClearValues();

  // The next update of the metric `name` throws, standing in for a fault in
  // whatever task makes it.
  void FailNextUpdate(const std::string& name);

  // Called by the handles this collector gives out.
  void Update(const std::string& name, const std::string& key, int64_t value, bool set);

 private:
  void remember(const metrics::adapter::CollectorOptions& options);

  mutable std::mutex mu_;
  std::map<std::string, int64_t> values_;
  std::map<std::string, metrics::adapter::CollectorOptions> registered_;
  std::vector<std::string> names_;
  std::string failNext_;
};

}  // namespace lumatrace::testing
