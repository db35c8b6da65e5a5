// An in-process Prometheus registry: labelled counter, gauge and summary
// vectors, and the text exposition format (version 0.0.4) that the metrics
// listener serves.
//
// Updates sit on the per-message path, so finding the series of an existing
// label set takes no lock and allocates nothing: each vector keeps an
// insert-only open-addressing index that readers probe with atomic loads, and
// series values are atomics. Only the first update of a new label set takes
// the vector's lock (past the cap, of a new folded combination).
//
// A vector keeps at most a fixed number of label sets (series): label values
// can come from device traffic, and the registry never drops a series, so
// past the cap the device-chosen values of a new label set are folded into
// "other". Existing series are found before the cap is looked at and keep
// counting as before.
//
// Mistakes (a bad or duplicate name, an update whose label names differ from
// the registered ones) never end the process: a registration is refused with
// an error value and an update is dropped and reported.
//
// This is ours rather than prometheus-cpp because of the update path: that
// library locks, builds a label map and allocates on every labelled update,
// and its summaries without objectives slow down as traffic grows.
// bench/prometheus_registry_bench.cc measures both side by side; the figures
// are in bench/results/prometheus_registry.md.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "metrics/adapter/adapter.h"

namespace lumatrace::metrics::adapter::prometheus {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Anything the registry can expose: one or more metric families that it
// writes in the text format when scraped.
class Collectable {
 public:
  virtual ~Collectable() = default;
  // The family names this collectable writes; a registry refuses to hold two
  // collectables that share a name.
  virtual std::vector<std::string> FamilyNames() const = 0;
  // Appends each family as (name, text) to `out`; a family without samples
  // is left out, as a scrape shows only series that exist.
  virtual void Collect(std::vector<std::pair<std::string, std::string>>& out) const = 0;
};

enum class MetricType { kCounter, kGauge, kSummary };

// One labelled series. Counters and gauges keep their value in `value`; a
// summary keeps its running sum there and its observation count in `count`.
// Every update is an integer, so the values are integer atomics: an add is a
// single fetch_add rather than a compare-exchange loop on a double.
struct Series {
  size_t hash = 0;
  std::vector<std::string> values;  // in registered label order
  std::atomic<int64_t> value{0};
  std::atomic<uint64_t> count{0};
};

class MetricVec;

// How many series a vector keeps and whom it tells about what it folds or
// drops. The callbacks run without the vector's lock held, on the updating
// thread.
struct SeriesLimit {
  size_t max_series = kDefaultMaxSeriesPerMetric;
  // Label names whose values are folded into "other" past the cap; empty
  // means every label.
  std::vector<std::string> device_labels = {};
  // Called once, by the update that first meets the cap.
  std::function<void(const MetricVec&)> cap_reached = {};
  // Called once, by the first update whose label names are not the
  // registered ones (that update, like every such update, is dropped).
  std::function<void(const MetricVec&, const Error&)> update_refused = {};
};

class MetricVec final : public Collectable {
 public:
  // At most this many label names per metric, so that resolving an update's
  // labels needs only a fixed array on the stack.
  static constexpr size_t kMaxLabels = 16;

  // Why a vector of this type, name and label names would be wrong: an
  // invalid metric or label name, a repeated label name, more than
  // kMaxLabels names, or "quantile" as a label of a summary. Success when
  // none of these.
  static Error Check(MetricType type, std::string_view name,
                     const std::vector<std::string>& label_names);
  // Builds a vector that passed Check, or the error.
  static Result<std::shared_ptr<MetricVec>> New(MetricType type, std::string name, std::string help,
                                                std::vector<std::string> label_names,
                                                SeriesLimit limit = {});

  // Expects arguments that pass Check; New is the checked way in.
  MetricVec(MetricType type, std::string name, std::string help,
            std::vector<std::string> label_names, SeriesLimit limit = {});
  ~MetricVec() override;

  MetricVec(const MetricVec&) = delete;
  MetricVec& operator=(const MetricVec&) = delete;

  // The series for exactly these label values, created on first use (past
  // the cap, the series with the device-chosen values as "other"). The
  // labels may come in any order; when their names are not the registered
  // ones the update is reported and lands in a series that is never exposed.
  Series& With(Labels labels);

  MetricType type() const { return type_; }
  const std::string& name() const { return name_; }
  const std::vector<std::string>& label_names() const { return label_names_; }
  size_t max_series() const { return max_series_; }

  std::vector<std::string> FamilyNames() const override { return {name_}; }
  void Collect(std::vector<std::pair<std::string, std::string>>& out) const override;

 private:
  struct Index;

  // For each registered position, the index of the matching entry of
  // `labels`; false when the names do not match the registered ones.
  bool resolve(Labels labels, uint8_t* order) const;
  void refuse(Labels labels);
  Series* find(const Index& index, size_t hash, Labels labels, const uint8_t* order) const;
  Series& insert(size_t hash, Labels labels, const uint8_t* order);
  Series& insertLocked(size_t hash, Labels labels, const uint8_t* order);

  const MetricType type_;
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  const size_t max_series_;
  // Per registered position: whether its value is folded past the cap.
  std::vector<bool> folded_;
  std::function<void(const MetricVec&)> cap_reached_;
  std::function<void(const MetricVec&, const Error&)> update_refused_;

  std::atomic<Index*> index_;
  // Guards series_ and the replacement of index_. Superseded indexes stay
  // alive (in indexes_) because a reader may still be probing one.
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Series>> series_;
  std::vector<std::unique_ptr<Index>> indexes_;
  // Set once a label set was folded; never cleared.
  std::atomic<bool> cap_hit_{false};
  std::atomic<bool> refused_{false};
  // Where updates with the wrong label names go.
  Series discarded_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process-wide registry that the metrics listener exposes. It comes
  // with the process collector (CPU, memory, file descriptors, start time).
  static Registry& Default();

  // Adds the collectable; refused, with the name in the error, when one of
  // its family names is already registered.
  Error Register(std::shared_ptr<const Collectable> collectable);
  // True when the collectable was registered and is now removed.
  bool Unregister(const Collectable* collectable);

  // The text exposition of every registered family, ordered by name.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collectable>> collectables_;
};

// The body of one scrape of the metrics listener: the default registry's
// exposition, with the handler's own figures kept as scrapers expect them:
// promhttp_metric_handler_requests_in_flight counts the scrape being served,
// and promhttp_metric_handler_requests_total{code} the scrapes served before
// it ("200"; "500" and "503" exist at 0, a scrape here cannot fail).
std::string ServeScrape();

// Exposes process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds, read from /proc at scrape time. A figure that
// cannot be read is left out of that scrape.
class ProcessCollector final : public Collectable {
 public:
  ProcessCollector();
  std::vector<std::string> FamilyNames() const override;
  void Collect(std::vector<std::pair<std::string, std::string>>& out) const override;

 private:
  double start_time_seconds_ = -1;
};

// Sample values as the text format writes them: integral values without an
// exponent, others in the shortest form that reads back to the same double,
// and "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace lumatrace::metrics::adapter::prometheus
