// The vocabulary shared by every metric back-end: how a metric is described
// at registration and the three kinds of metric handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrace::metrics::adapter {

struct CollectorOptions {
  std::string Name;
  std::string Help;
  std::vector<std::string> Labels;
};

struct Label {
  std::string_view name;
  std::string_view value;
};

// The label values of one update. A view: it never owns or copies the
// strings, so an update on an existing series allocates nothing. Build it in
// the call, e.g. counter->Inc({{"record_type", type}}): the braced list's
// array then lives until the end of the statement, as long as the update
// needs it. A Labels kept in a variable past that statement would dangle.
class Labels {
 public:
  Labels() = default;
  // Assigned in the body: initialising the members from the list is what
  // the compiler warns about, and the lifetime is the caller's, as above.
  Labels(std::initializer_list<Label> labels) {
    data_ = labels.begin();
    size_ = labels.size();
  }
  Labels(const Label* data, size_t size) : data_(data), size_(size) {}

  const Label* begin() const { return data_; }
  const Label* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  const Label* data_ = nullptr;
  size_t size_ = 0;
};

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
