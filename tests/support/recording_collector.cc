/*
 * Hands out handles whose updates all end in RecordingCollector::Update, which keeps one integer
 * per series in a map under a mutex. A handle builds the series key from the metric name and
 * labels, and Find and Value build the same text with Key to look it up. Registrations are kept
 * apart from the figures, so clearing the figures leaves them in place. Handles refer back to the
 * collector, which must outlive them.
 */
#include "recording_collector.h"

#include <stdexcept>

namespace lumatrace::testing {
namespace {

// Must give the same text as Key, or lookups miss: metric m with labels a=1 and b=2 becomes
// m{a=1,b=2}, and without labels m{}. Labels are not sorted, so another order is another series.
std::string seriesKey(const std::string& name, metrics::adapter::Labels labels) {
  std::string key = name + "{";
  bool first = true;
  for (const auto& l : labels) {
    if (!first) key += ",";
    first = false;
    key += std::string(l.name) + "=" + std::string(l.value);
  }
  return key + "}";
}

// One handle class for all three kinds: what differs is only whether an
// update adds or sets.
class Handle : public metrics::adapter::Counter,
               public metrics::adapter::Gauge,
               public metrics::adapter::Timer {
 public:
  Handle(RecordingCollector& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
  void Add(int64_t v, metrics::adapter::Labels l) override { update(l, v, false); }
  void Inc(metrics::adapter::Labels l) override { update(l, 1, false); }
  void Set(int64_t v, metrics::adapter::Labels l) override { update(l, v, true); }
  // Subtracting is adding the negated value: a gauge at 5 holds 3 after Sub(2).
  void Sub(int64_t v, metrics::adapter::Labels l) override { update(l, -v, false); }
  // Observations are summed, not counted: 5 and then 7 leave 12.
  void Observe(int64_t v, metrics::adapter::Labels l) override { update(l, v, false); }

 private:
  void update(metrics::adapter::Labels l, int64_t v, bool set) {
    owner_.Update(name_, seriesKey(name_, l), v, set);
  }
  RecordingCollector& owner_;
  std::string name_;
};

}  // namespace

std::shared_ptr<metrics::adapter::Counter> RecordingCollector::RegisterCounter(
    const metrics::adapter::CollectorOptions& options) {
  remember(options);
  return std::make_shared<Handle>(*this, options.Name);
}

std::shared_ptr<metrics::adapter::Gauge> RecordingCollector::RegisterGauge(
    const metrics::adapter::CollectorOptions& options) {
  remember(options);
  return std::make_shared<Handle>(*this, options.Name);
}

std::shared_ptr<metrics::adapter::Timer> RecordingCollector::RegisterTimer(
    const metrics::adapter::CollectorOptions& options) {
  remember(options);
  return std::make_shared<Handle>(*this, options.Name);
}

void RecordingCollector::remember(const metrics::adapter::CollectorOptions& options) {
  std::lock_guard lock(mu_);
  registered_[options.Name] = options;
  // Registering a name again replaces its options in the map but adds another entry here, so
  // Registrations counts repeats.
  names_.push_back(options.Name);
}

std::string RecordingCollector::Key(const std::string& name, const LabelValues& labels) {
  std::string key = name + "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) key += ",";
    key += labels[i].first + "=" + labels[i].second;
  }
  return key + "}";
}

std::optional<int64_t> RecordingCollector::Find(const std::string& name,
                                                const LabelValues& labels) const {
  const std::string key = Key(name, labels);
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  // Keeps a series that was set to 0 apart from one never updated, which Value cannot do.
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

int64_t RecordingCollector::Value(const std::string& name, const LabelValues& labels) const {
  return Find(name, labels).value_or(0);
}

int64_t RecordingCollector::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second;
}

std::map<std::string, metrics::adapter::CollectorOptions> RecordingCollector::Registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

std::vector<std::string> RecordingCollector::Names() const {
  std::lock_guard lock(mu_);
  return names_;
}

int RecordingCollector::Registrations() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(names_.size());
}

void RecordingCollector::ClearValues() {
  std::lock_guard lock(mu_);
  values_.clear();
}

void RecordingCollector::FailNextUpdate(const std::string& name) {
  std::lock_guard lock(mu_);
  // There is one slot: a second call before the failure fires replaces the name, and an empty name
  // disarms it.
  failNext_ = name;
}

void RecordingCollector::Update(const std::string& name, const std::string& key, int64_t value,
                                bool set) {
  std::lock_guard lock(mu_);
  if (!failNext_.empty() && failNext_ == name) {
    // Disarmed before the throw, so just one update fails; its figure stays unchanged and the
    // lock_guard frees the mutex.
    failNext_.clear();
    throw std::runtime_error("metric update failed: " + name);
  }
  if (set) {
    values_[key] = value;
  } else {
    values_[key] += value;
  }
}

}  // namespace lumatrace::testing
