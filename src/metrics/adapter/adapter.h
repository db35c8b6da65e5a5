// The vocabulary shared by every metric back-end: how a metric is described
// at registration, the label values of an update and the three kinds of
// metric handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Lets clang warn when a view is built from a temporary that dies before the
// view does (e.g. a LabelsView variable initialised from a braced list).
#if defined(__clang__)
#define LUMATRACE_LIFETIMEBOUND [[clang::lifetimebound]]
#else
#define LUMATRACE_LIFETIMEBOUND
#endif

namespace lumatrace::metrics::adapter {

// How many distinct label sets one metric keeps before values chosen by
// devices are folded into kOverflowLabelValue.
inline constexpr size_t kDefaultMaxSeriesPerMetric = 1000;
inline constexpr std::string_view kOverflowLabelValue = "other";

struct CollectorOptions {
  std::string Name;
  std::string Help;
  std::vector<std::string> Labels;
  // The labels whose values a device chooses (a record type, a device id).
  // Once the metric holds its cap of label sets, a new label set is recorded
  // with these values replaced by "other"; the other values are kept, as the
  // server picks them from a small fixed set. Empty means every label is
  // treated as device-chosen, so a metric is bounded even when nobody said
  // where its values come from.
  std::vector<std::string> DeviceLabels = {};
};

struct Label {
  std::string_view name;
  std::string_view value;
};

class LabelSet;

// The label values of one update, as a view: it never owns or copies the
// strings, so an update on an existing series allocates nothing. It is meant
// to be built in the call, e.g. counter->Inc({{"record_type", type}}): the
// braced list's array then lives until the end of the statement, as long as
// the update needs it, and it may be passed on to further calls.
//
// It is not for keeping: it cannot be assigned, and it cannot be made from a
// temporary LabelSet. Code that keeps label values keeps a LabelSet and
// passes that.
class LabelsView {
 public:
  LabelsView() = default;
  // Assigned in the body: initialising the members from the list is what
  // the compiler warns about, and the lifetime is the caller's, as above.
  LabelsView(std::initializer_list<Label> labels LUMATRACE_LIFETIMEBOUND) {
    data_ = labels.begin();
    size_ = labels.size();
  }
  LabelsView(const Label* data, size_t size) : data_(data), size_(size) {}
  LabelsView(const LabelSet& set LUMATRACE_LIFETIMEBOUND);
  LabelsView(LabelSet&&) = delete;

  LabelsView(const LabelsView&) = default;
  LabelsView& operator=(const LabelsView&) = delete;

  const Label* begin() const { return data_; }
  const Label* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  const Label* data_ = nullptr;
  size_t size_ = 0;
};

// The name every update signature uses.
using Labels = LabelsView;

// Label values that own their strings: for code that keeps a label set (a
// back-end that batches updates, a package that builds its label sets once)
// and passes it to updates later. Converting to a LabelsView allocates
// nothing.
class LabelSet {
 public:
  LabelSet() = default;
  LabelSet(std::initializer_list<Label> labels);
  explicit LabelSet(LabelsView labels);

  LabelSet(const LabelSet& other);
  LabelSet& operator=(const LabelSet& other);
  // Moving hands the vectors' buffers over whole: the strings stay where they
  // are, so the views into them stay valid.
  LabelSet(LabelSet&&) noexcept = default;
  LabelSet& operator=(LabelSet&&) noexcept = default;

  // Sets the value of the label `name`, adding the label when it is new.
  void Set(std::string_view name, std::string_view value);
  // The value of `name`, or nullptr when the set has no such label.
  const std::string* Find(std::string_view name) const;

  const Label* begin() const { return views_.data(); }
  const Label* end() const { return views_.data() + views_.size(); }
  size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }

  friend bool operator==(const LabelSet& a, const LabelSet& b) { return a.owned_ == b.owned_; }

 private:
  void rebuildViews();

  std::vector<std::pair<std::string, std::string>> owned_;
  std::vector<Label> views_;  // into owned_, in the same order
};

inline LabelsView::LabelsView(const LabelSet& set) : data_(set.begin()), size_(set.size()) {}

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(int64_t value, Labels labels) = 0;
  virtual void Inc(Labels labels) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Add(int64_t value, Labels labels) = 0;
  virtual void Inc(Labels labels) = 0;
  virtual void Set(int64_t value, Labels labels) = 0;
  virtual void Sub(int64_t value, Labels labels) = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Observe(int64_t value, Labels labels) = 0;
};

}  // namespace lumatrace::metrics::adapter
