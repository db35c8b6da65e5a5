// An in-process Prometheus registry: labelled counter, gauge and summary
// vectors, and the text exposition format (version 0.0.4) that the metrics
// listener serves.
//
// Updates sit on the per-message path, so finding the series of an existing
// label set takes no lock and allocates nothing: each vector keeps an
// insert-only open-addressing index that readers probe with atomic loads, and
// series values are atomics. Only the first update of a new label set takes
// the vector's lock.
//
// Registration mistakes (a bad or duplicate name, an update whose label names
// differ from the registered ones) are programming errors: they print what
// went wrong to standard error and abort the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

class MetricVec final : public Collectable {
 public:
  // At most this many label names per metric, so that resolving an update's
  // labels needs only a fixed array on the stack.
  static constexpr size_t kMaxLabels = 16;

  // Aborts on an invalid metric or label name, a repeated label name, more
  // than kMaxLabels names, or "quantile" as a label of a summary.
  MetricVec(MetricType type, std::string name, std::string help,
            std::vector<std::string> label_names);
  ~MetricVec() override;

  MetricVec(const MetricVec&) = delete;
  MetricVec& operator=(const MetricVec&) = delete;

  // The series for exactly these label values, created on first use. The
  // labels may come in any order; their names must be the registered ones.
  Series& With(Labels labels);

  MetricType type() const { return type_; }
  const std::string& name() const { return name_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

  std::vector<std::string> FamilyNames() const override { return {name_}; }
  void Collect(std::vector<std::pair<std::string, std::string>>& out) const override;

 private:
  struct Index;

  // For each registered position, the index of the matching entry of
  // `labels`; aborts when the names do not match the registered ones.
  void resolve(Labels labels, uint8_t* order) const;
  Series* find(const Index& index, size_t hash, Labels labels, const uint8_t* order) const;
  Series& insert(size_t hash, Labels labels, const uint8_t* order);

  const MetricType type_;
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;

  std::atomic<Index*> index_;
  // Guards series_ and the replacement of index_. Superseded indexes stay
  // alive (in indexes_) because a reader may still be probing one.
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Series>> series_;
  std::vector<std::unique_ptr<Index>> indexes_;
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

  // Aborts when a family name is already registered.
  void MustRegister(std::shared_ptr<const Collectable> collectable);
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
