/*
 * Stores metric series and renders them in the Prometheus text format. An update resolves its
 * labels to registered order, hashes the values and probes an open-addressed index without a lock;
 * a miss goes on to a locked insert, which folds device-chosen values once the vector is full.
 * Series and replaced indexes stay allocated for the life of the vector, which is what lets
 * readers hold bare pointers to them. A scrape copies the registry's list, asks each entry to
 * append its text, and joins the families in name order. Process figures come from /proc and are
 * left out when they can't be read.
 */
#include "metrics/adapter/prometheus/registry.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <sstream>

namespace lumatrace::metrics::adapter::prometheus {

namespace {

std::string_view typeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
  }
  return "untyped";
}

// Mixing in the seed makes the result depend on position, so the values (a, b) and (b, a) normally
// hash differently. Collisions are harmless to correctness, as find compares the values as well.
size_t hashValue(size_t seed, std::string_view value) {
  size_t h = std::hash<std::string_view>{}(value);
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Appends `text` with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD: label values can come from device traffic, and one stray byte must
// not make the whole scrape unreadable.
void appendValidUtf8(std::string& out, std::string_view text, bool escape_quote) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = u(i);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '"' && escape_quote) {
        out += "\\\"";
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and the top bits of the code point; min is the smallest code
    // point that needs that length. For C3 A9, cp starts as 3 and becomes 3 * 64 + 41 = 233, which
    // is U+00E9. A stray continuation byte matches no branch and leaves len at 0.
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    }
    // The length test comes first, so the loop never reads past the end of a sequence cut short.
    bool valid = len != 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      if ((u(i + k) & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (u(i + k) & 0x3F);
      }
    }
    // Continuation bytes alone don't make a sequence valid: C0 80 decodes to 0, below min, and is
    // rejected as overlong. Surrogates and values above U+10FFFF are rejected too.
    valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not len, so that good text after a broken sequence survives: E2 82 41
      // becomes two replacement characters followed by "A".
      ++i;
    }
  }
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty() || !(isNameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isNameStart(c) || isDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || !isNameStart(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isNameStart(c) || isDigit(c); });
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendValidUtf8(out, value, true);
  return out;
}

// Help text isn't written between quotes, so its quotes stay as they are; backslashes and newlines
// are still escaped, since a raw newline would end the comment line.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  appendValidUtf8(out, help, false);
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 1e15 are written digit by digit: 1000000 stays "1000000", where to_chars
  // would pick the shorter "1e+06". The bound also keeps the cast within int64_t.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // which fits well inside the buffer.
  auto result = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, result.ptr);
}

// ---------------------------------------------------------------------------
// MetricVec

struct MetricVec::Index {
  // The capacity must be a power of two, so that "& mask" wraps a slot number: 8 slots give mask
  // 7, and slot 7 is followed by 0. The slots don't own the series; series_ does.
  explicit Index(size_t capacity)
      : mask(capacity - 1), slots(std::make_unique<std::atomic<Series*>[]>(capacity)) {
    for (size_t i = 0; i < capacity; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
  }
  size_t mask;
  std::unique_ptr<std::atomic<Series*>[]> slots;
};

Error MetricVec::Check(MetricType type, std::string_view name,
                       const std::vector<std::string>& label_names) {
  if (!IsValidMetricName(name)) {
    return Error::Format("\"{}\" is not a valid metric name", name);
  }
  // With and insert use stack arrays of kMaxLabels entries, so a longer list would overrun them.
  if (label_names.size() > kMaxLabels) {
    return Error::Format("metric \"{}\" has {} label names, at most {} are supported", name,
                         label_names.size(), kMaxLabels);
  }
  for (size_t i = 0; i < label_names.size(); ++i) {
    const std::string& label = label_names[i];
    if (!IsValidLabelName(label) || label.starts_with("__")) {
      return Error::Format("\"{}\" is not a valid label name for metric \"{}\"", label, name);
    }
    // In the exposition format a summary uses "quantile" for its own samples.
    if (type == MetricType::kSummary && label == "quantile") {
      return Error::Format("\"quantile\" is not allowed as label name in summary \"{}\"", name);
    }
    // Names must be unique because resolve relies on it to treat equal counts plus every name
    // found as an exact match.
    for (size_t j = 0; j < i; ++j) {
      if (label_names[j] == label) {
        return Error::Format("duplicate label name \"{}\" for metric \"{}\"", label, name);
      }
    }
  }
  return {};
}

Result<std::shared_ptr<MetricVec>> MetricVec::New(MetricType type, std::string name,
                                                  std::string help,
                                                  std::vector<std::string> label_names,
                                                  SeriesLimit limit) {
  if (Error err = Check(type, name, label_names)) return {nullptr, err};
  // A misspelt device label is refused here; otherwise the label it was meant for would silently
  // keep its full values past the cap.
  for (const std::string& device : limit.device_labels) {
    if (std::find(label_names.begin(), label_names.end(), device) == label_names.end()) {
      return {nullptr,
              Error::Format("device label \"{}\" is not a label of metric \"{}\"", device, name)};
    }
  }
  return {std::make_shared<MetricVec>(type, std::move(name), std::move(help),
                                      std::move(label_names), std::move(limit)),
          {}};
}

// Doesn't call Check itself: code that constructs a vector directly, as ServeScrape does, must
// pass names that would get through it.
MetricVec::MetricVec(MetricType type, std::string name, std::string help,
                     std::vector<std::string> label_names, SeriesLimit limit)
    : type_(type),
      name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)),
      max_series_(limit.max_series),
      cap_reached_(std::move(limit.cap_reached)),
      update_refused_(std::move(limit.update_refused)) {
  folded_.reserve(label_names_.size());
  for (const std::string& label : label_names_) {
    // folded_ runs parallel to label_names_. Labels {id, kind} with device label {id} give {true,
    // false}; an empty device list gives true throughout.
    folded_.push_back(limit.device_labels.empty() ||
                      std::find(limit.device_labels.begin(), limit.device_labels.end(), label) !=
                          limit.device_labels.end());
  }
  indexes_.push_back(std::make_unique<Index>(8));
  index_.store(indexes_.back().get(), std::memory_order_release);
}

MetricVec::~MetricVec() = default;

// Fills order so that order[i] is the position in the caller's list of registered label i:
// registered [a, b] and given [b, a] yield {1, 0}. As the sizes match and registered names are
// unique, a repeated name in the call leaves some registered name unfound and the result is false.
// Positions are stored as uint8_t, so kMaxLabels can't exceed 256.
bool MetricVec::resolve(Labels labels, uint8_t* order) const {
  if (labels.size() != label_names_.size()) return false;
  for (size_t i = 0; i < label_names_.size(); ++i) {
    // Callers nearly always pass the labels in registered order.
    if (labels.begin()[i].name == label_names_[i]) {
      order[i] = static_cast<uint8_t>(i);
      continue;
    }
    size_t found = labels.size();
    for (size_t j = 0; j < labels.size(); ++j) {
      if (labels.begin()[j].name == label_names_[i]) {
        found = j;
        break;
      }
    }
    if (found == labels.size()) return false;
    order[i] = static_cast<uint8_t>(found);
  }
  return true;
}

// Only the first wrong update is reported: the same call site would
// otherwise write a line per message.
void MetricVec::refuse(Labels labels) {
  // The exchange lets exactly one thread see false, so concurrent wrong updates still give one
  // report.
  if (refused_.exchange(true, std::memory_order_relaxed) || !update_refused_) return;
  std::string given;
  for (const Label& label : labels) {
    if (!given.empty()) given += ", ";
    given += label.name;
  }
  std::string registered;
  for (const std::string& label : label_names_) {
    if (!registered.empty()) registered += ", ";
    registered += label;
  }
  update_refused_(*this,
                  Error::Format("inconsistent label names for metric \"{}\": got [{}], registered "
                                "with [{}]",
                                name_, given, registered));
}

// Lock-free linear probing. An empty slot proves absence because series are never removed, and the
// loop ends because insertLocked keeps empty slots in the index. The acquire load pairs with the
// release store there, so the hash and values of a series are complete once its pointer is
// visible.
Series* MetricVec::find(const Index& index, size_t hash, Labels labels,
                        const uint8_t* order) const {
  for (size_t slot = hash & index.mask;; slot = (slot + 1) & index.mask) {
    Series* series = index.slots[slot].load(std::memory_order_acquire);
    if (series == nullptr) return nullptr;
    // Comparing hashes first avoids most string comparisons for neighbours that merely share a
    // probe run.
    if (series->hash != hash) continue;
    bool equal = true;
    for (size_t i = 0; equal && i < label_names_.size(); ++i) {
      equal = series->values[i] == labels.begin()[order[i]].value;
    }
    if (equal) return series;
  }
}

// The returned reference stays valid as long as the vector, since each series has its own
// allocation and index growth moves only pointers. A metric without labels has a single series
// with hash 0.
Series& MetricVec::With(Labels labels) {
  uint8_t order[kMaxLabels];
  if (!resolve(labels, order)) {
    refuse(labels);
    // Wrong labels update a shared sink that Collect never reads, so the caller needs no error
    // path.
    return discarded_;
  }
  size_t hash = 0;
  // Hashing in registered order lets calls that list the same labels differently reach the same
  // series.
  for (size_t i = 0; i < label_names_.size(); ++i) {
    hash = hashValue(hash, labels.begin()[order[i]].value);
  }
  if (Series* series = find(*index_.load(std::memory_order_acquire), hash, labels, order)) {
    return *series;
  }
  return insert(hash, labels, order);
}

// Slow path of With. Suppose the cap is 2, id is device-chosen, and (A, x) and (B, x) exist: (C,
// x) is stored as (other, x), a third series, and (D, x) then reuses it.
Series& MetricVec::insert(size_t hash, Labels labels, const uint8_t* order) {
  // Past the cap: the same label set with its device-chosen values as
  // "other". Those series are few (one per combination of the values the
  // server chooses), so they may take the count past the cap.
  Label folded[kMaxLabels];
  uint8_t in_order[kMaxLabels];
  size_t folded_hash = 0;
  auto fold = [&] {
    for (size_t i = 0; i < label_names_.size(); ++i) {
      folded[i] = {label_names_[i],
                   folded_[i] ? kOverflowLabelValue : labels.begin()[order[i]].value};
      in_order[i] = static_cast<uint8_t>(i);
      folded_hash = hashValue(folded_hash, folded[i].value);
    }
    return Labels(folded, label_names_.size());
  };

  // Once the cap is met it stays met (series are never removed), so a label
  // set that missed the index is folded, and its folded series is usually
  // there already: a device sending made-up values does not take the lock
  // on every message.
  if (cap_hit_.load(std::memory_order_acquire)) {
    Labels view = fold();
    if (Series* series =
            find(*index_.load(std::memory_order_acquire), folded_hash, view, in_order)) {
      return *series;
    }
  }

  Series* series = nullptr;
  bool first_fold = false;
  {
    std::lock_guard lock(mu_);
    // Another thread may have created the series since the lock-free probe.
    if (Series* found = find(*index_.load(std::memory_order_relaxed), hash, labels, order)) {
      return *found;
    }
    // Tested under the lock, so racing threads can't both take the last place below the cap.
    if (series_.size() < max_series_) return insertLocked(hash, labels, order);

    // The lambda continues from the current folded_hash and may already have run above. Without
    // this reset the hash would differ and the existing folded series would be missed.
    folded_hash = 0;
    Labels view = fold();
    series = find(*index_.load(std::memory_order_relaxed), folded_hash, view, in_order);
    // The view points into the local folded array; insertLocked copies the values into strings, so
    // nothing refers to the array after the return.
    if (series == nullptr) series = &insertLocked(folded_hash, view, in_order);
    first_fold = !cap_hit_.exchange(true, std::memory_order_acq_rel);
  }
  // Called after the lock is released, so slow logging doesn't hold up other inserts and the
  // callback may use the vector. The exchange above picks one thread to make the call.
  if (first_fold && cap_reached_) cap_reached_(*this);
  return *series;
}

// The caller must hold mu_ and have found that the label set is absent: this function doesn't look
// for duplicates.
Series& MetricVec::insertLocked(size_t hash, Labels labels, const uint8_t* order) {
  Index* index = index_.load(std::memory_order_relaxed);
  auto series = std::make_unique<Series>();
  series->hash = hash;
  series->values.reserve(label_names_.size());
  for (size_t i = 0; i < label_names_.size(); ++i) {
    series->values.emplace_back(labels.begin()[order[i]].value);
  }

  // Keep the index at most half full so that probes stay short and always
  // end at an empty slot.
  size_t capacity = index->mask + 1;
  // With 8 slots the fourth series still fits, as 4 * 2 = 8, while the fifth gives 10 and doubles
  // the index to 16.
  if ((series_.size() + 1) * 2 > capacity) {
    auto grown = std::make_unique<Index>(capacity * 2);
    for (const auto& existing : series_) {
      // Slots depend on the mask, so each series is placed afresh from its stored hash. Relaxed
      // stores will do, as no other thread sees this index until index_ is set below.
      size_t slot = existing->hash & grown->mask;
      while (grown->slots[slot].load(std::memory_order_relaxed) != nullptr) {
        slot = (slot + 1) & grown->mask;
      }
      grown->slots[slot].store(existing.get(), std::memory_order_relaxed);
    }
    index = grown.get();
    // The old index stays in indexes_ because a lock-free reader may still be probing it. Such a
    // reader can miss a newer series, but then insert finds it under the lock.
    indexes_.push_back(std::move(grown));
    index_.store(index, std::memory_order_release);
  }
  size_t slot = hash & index->mask;
  while (index->slots[slot].load(std::memory_order_relaxed) != nullptr) {
    slot = (slot + 1) & index->mask;
  }
  Series* raw = series.get();
  // Ownership is taken before the pointer is published, so a slot never refers to a series that a
  // failed push_back has destroyed. The release store comes last, when the series is complete.
  series_.push_back(std::move(series));
  index->slots[slot].store(raw, std::memory_order_release);
  return *raw;
}

// Only the pointers are copied under the lock; sorting and formatting run without it, so a long
// scrape doesn't block new series. Values are read one at a time while updates go on, so the text
// isn't a snapshot of a single moment.
void MetricVec::Collect(std::vector<std::pair<std::string, std::string>>& out) const {
  std::vector<const Series*> series;
  {
    std::lock_guard lock(mu_);
    series.reserve(series_.size());
    for (const auto& s : series_) series.push_back(s.get());
  }
  // A vector that has had no update adds nothing, not even its HELP and TYPE lines.
  if (series.empty()) return;

  // Labels are written sorted by name and series sorted by their values in
  // that order, so that consecutive scrapes list the same series alike.
  std::vector<size_t> by_name(label_names_.size());
  std::iota(by_name.begin(), by_name.end(), 0);
  std::sort(by_name.begin(), by_name.end(),
            [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
  std::sort(series.begin(), series.end(), [&](const Series* a, const Series* b) {
    for (size_t i : by_name) {
      if (a->values[i] != b->values[i]) return a->values[i] < b->values[i];
    }
    return false;
  });

  std::string text;
  text += "# HELP " + name_ + " " + EscapeHelp(help_) + "\n";
  text += fmt::format("# TYPE {} {}\n", name_, typeName(type_));
  auto writeSample = [&](std::string_view suffix, const Series& s, double value) {
    text += name_;
    text += suffix;
    if (!by_name.empty()) {
      text += '{';
      for (size_t k = 0; k < by_name.size(); ++k) {
        if (k > 0) text += ',';
        text += label_names_[by_name[k]];
        text += "=\"";
        appendValidUtf8(text, s.values[by_name[k]], true);
        text += '"';
      }
      text += '}';
    }
    text += ' ';
    text += FormatValue(value);
    text += '\n';
  };
  for (const Series* s : series) {
    // The conversion to double is exact up to 2^53 and may round beyond that.
    double value = static_cast<double>(s->value.load(std::memory_order_relaxed));
    // Two observations of 10 and 20 appear as a _sum of 30 and a _count of 2, from which a query
    // can derive the mean.
    if (type_ == MetricType::kSummary) {
      writeSample("_sum", *s, value);
      writeSample("_count", *s, static_cast<double>(s->count.load(std::memory_order_relaxed)));
    } else {
      writeSample("", *s, value);
    }
  }
  out.emplace_back(name_, std::move(text));
}

// ---------------------------------------------------------------------------
// Registry

Registry::Registry() = default;
Registry::~Registry() = default;

Registry& Registry::Default() {
  // Never destroyed: threads that outlive main's return may still update or
  // scrape the process-wide metrics.
  static Registry* registry = [] {
    auto* r = new Registry();
    // A fresh registry holds no names, so this cannot be refused.
    r->Register(std::make_shared<ProcessCollector>());
    return r;
  }();
  return *registry;
}

// Names are checked against each registered collectable before anything is added, so a refusal
// leaves the registry unchanged. The check and the insertion share one lock, so two threads can't
// both claim a name. FamilyNames runs with mu_ held and must not call back into this registry.
Error Registry::Register(std::shared_ptr<const Collectable> collectable) {
  std::lock_guard lock(mu_);
  for (const std::string& name : collectable->FamilyNames()) {
    for (const auto& existing : collectables_) {
      for (const std::string& taken : existing->FamilyNames()) {
        if (taken == name) {
          return Error::Format(
              "duplicate metrics collector registration attempted: \"{}\" is already registered",
              name);
        }
      }
    }
  }
  collectables_.push_back(std::move(collectable));
  return {};
}

// Matches by address, not by name. A scrape that has already copied the list keeps the object
// alive and may still show it once more.
bool Registry::Unregister(const Collectable* collectable) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(collectables_.begin(), collectables_.end(),
                         [&](const auto& c) { return c.get() == collectable; });
  if (it == collectables_.end()) return false;
  collectables_.erase(it);
  return true;
}

std::string Registry::Expose() const {
  std::vector<std::shared_ptr<const Collectable>> collectables;
  {
    std::lock_guard lock(mu_);
    // Copying the shared pointers lets Collect run without the registry lock and keeps each
    // collectable alive even if it is unregistered meanwhile.
    collectables = collectables_;
  }
  std::vector<std::pair<std::string, std::string>> families;
  for (const auto& c : collectables) c->Collect(families);
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string body;
  for (const auto& family : families) body += family.second;
  return body;
}

std::string ServeScrape() {
  struct HandlerMetrics {
    std::shared_ptr<MetricVec> in_flight = std::make_shared<MetricVec>(
        MetricType::kGauge, "promhttp_metric_handler_requests_in_flight",
        "Current number of scrapes being served.", std::vector<std::string>{});
    std::shared_ptr<MetricVec> total = std::make_shared<MetricVec>(
        MetricType::kCounter, "promhttp_metric_handler_requests_total",
        "Total number of scrapes by HTTP status code.", std::vector<std::string>{"code"});
  };
  static const HandlerMetrics* metrics = [] {
    auto* m = new HandlerMetrics();
    // With creates the series as a side effect, so these codes are exposed at 0 before any scrape
    // has been counted.
    for (const char* code : {"200", "500", "503"}) m->total->With({{"code", code}});
    // Refused only when a collector took these names first; the scrape
    // is served all the same, without the handler's own figures.
    Registry::Default().Register(m->in_flight);
    Registry::Default().Register(m->total);
    return m;
  }();
  Series& in_flight = metrics->in_flight->With({});
  // Raised before Expose, so a scrape sees itself in this gauge. The total below is raised
  // afterwards, so the first scrape still reports 0 for code 200.
  in_flight.value.fetch_add(1, std::memory_order_relaxed);
  std::string body = Registry::Default().Expose();
  in_flight.value.fetch_sub(1, std::memory_order_relaxed);
  metrics->total->With({{"code", "200"}}).value.fetch_add(1, std::memory_order_relaxed);
  return body;
}

// ---------------------------------------------------------------------------
// ProcessCollector

namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Reads to the end of the stream instead of asking for a size, as files under /proc commonly
  // report a size of 0.
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may itself contain spaces and parentheses.
std::vector<std::string> statFields() {
  std::vector<std::string> fields;
  auto stat = readFile("/proc/self/stat");
  if (!stat) return fields;
  // Searching from the end finds the true end of the name: "7 (a) b) S 1" yields the fields "S"
  // and "1".
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat->substr(close + 1));
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

// The whole token must be a number: a missing field, or text such as the state letter, gives
// nullopt, and the figure built on it is then omitted.
std::optional<double> field(const std::vector<std::string>& fields, size_t index) {
  if (index >= fields.size()) return std::nullopt;
  double value = 0;
  const std::string& text = fields[index];
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Positions in statFields(): the state is field 3 of the file, so field n of
// proc(5) is at n - 3.
constexpr size_t kUtime = 14 - 3;
constexpr size_t kStime = 15 - 3;
constexpr size_t kStartTime = 22 - 3;
constexpr size_t kVsize = 23 - 3;
// This field counts pages while vsize is already in bytes, so Collect scales just this one by the
// page size.
constexpr size_t kRss = 24 - 3;

std::optional<double> bootTime() {
  auto stat = readFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream in(*stat);
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    // Drops the rest of the line, so that the next token read is again the key at the start of a
    // line.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<double> openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the remaining entries are one per descriptor. With 0, 1 and 2 open, the
    // loop counts 4, including the directory's own.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // The directory stream itself held one descriptor while it was read.
  return count - 1;
}

// A figure that couldn't be read is left out, since a 0 would look like a real measurement. The
// help text is written unescaped, so it must hold no backslash or newline.
void addFamily(std::vector<std::pair<std::string, std::string>>& out, std::string_view name,
               std::string_view help, std::string_view type, std::optional<double> value) {
  if (!value) return;
  out.emplace_back(std::string(name), fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help,
                                                  name, type, name, FormatValue(*value)));
}

}  // namespace

// Computed once, as the start time doesn't change. The kernel gives it in clock ticks since boot:
// boot time 1000000 and 25000 ticks at 100 per second give 1000250. If a part is missing the field
// keeps its initial value, and Collect omits a negative one.
ProcessCollector::ProcessCollector() {
  auto start_ticks = field(statFields(), kStartTime);
  auto boot = bootTime();
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (start_ticks && boot && ticks_per_second > 0) {
    start_time_seconds_ = *boot + *start_ticks / static_cast<double>(ticks_per_second);
  }
}

// Must list each family Collect can write, because Register detects clashes from this list alone.
// A name stays reserved even while its figure is unavailable.
std::vector<std::string> ProcessCollector::FamilyNames() const {
  return {"process_cpu_seconds_total",  "process_max_fds",
          "process_open_fds",           "process_resident_memory_bytes",
          "process_start_time_seconds", "process_virtual_memory_bytes"};
}

void ProcessCollector::Collect(std::vector<std::pair<std::string, std::string>>& out) const {
  // Read once per scrape, so CPU time, resident and virtual memory describe the same moment.
  std::vector<std::string> stat = statFields();
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  long page_size = sysconf(_SC_PAGESIZE);

  std::optional<double> cpu;
  auto utime = field(stat, kUtime);
  auto stime = field(stat, kStime);
  if (utime && stime && ticks_per_second > 0) {
    // For example, 250 user and 50 system ticks at 100 per second make 3 seconds.
    cpu = (*utime + *stime) / static_cast<double>(ticks_per_second);
  }
  addFamily(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            "counter", cpu);

  std::optional<double> max_fds;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // This is the soft limit, the one in force. An unlimited value becomes infinity, which
    // FormatValue prints as "+Inf".
    max_fds = limit.rlim_cur == RLIM_INFINITY ? HUGE_VAL : static_cast<double>(limit.rlim_cur);
  }
  addFamily(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge", max_fds);
  addFamily(out, "process_open_fds", "Number of open file descriptors.", "gauge", openFds());

  std::optional<double> rss;
  if (auto pages = field(stat, kRss); pages && page_size > 0) {
    rss = *pages * static_cast<double>(page_size);
  }
  addFamily(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", rss);

  std::optional<double> start;
  if (start_time_seconds_ >= 0) start = start_time_seconds_;
  addFamily(out, "process_start_time_seconds",
            "Start time of the process since unix epoch in seconds.", "gauge", start);
  addFamily(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
            field(stat, kVsize));
}

}  // namespace lumatrace::metrics::adapter::prometheus
