// Rendering of one log line in each of the sink's layouts. Kept apart from
// the sink so that the byte-exact forms can be reasoned about (and measured)
// without any I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "logger/logger.h"
#include "logger/value.h"

namespace lumatrace::logger::format {

// A growable byte buffer for building lines. Lines are assembled from many
// short pieces; unlike std::string it lets a writer claim room once and fill
// it through a pointer, which keeps the per-piece cost to a few instructions.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void clear() { size_ = 0; }
  // Gives the memory back when it has grown past `limit`, so that one huge
  // line does not pin its buffer for the life of the thread.
  void shrinkTo(size_t limit) {
    if (capacity_ <= limit) return;
    data_.reset();
    size_ = capacity_ = 0;
  }
  size_t size() const { return size_; }
  const char* data() const { return data_.get(); }
  std::string_view view() const { return {data_.get(), size_}; }

  // Room for at least `n` more bytes; write them, then commit what was used.
  char* reserve(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void commit(size_t n) { size_ += n; }

  void push_back(char c) {
    *reserve(1) = c;
    ++size_;
  }
  void append(const char* p, size_t n) {
    if (n == 0) return;
    std::memcpy(reserve(n), p, n);
    size_ += n;
  }
  Buffer& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }

 private:
  void grow(size_t n);

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

enum class Layout : int { kJSON, kText, kColor };

// One field of a line, after the base fields, the call's fields and the
// fixed extras were merged and the clashing names renamed. Fields of a line
// are kept in ascending key order.
struct Field {
  std::string_view key;
  const LogValue* value;
};

// A moment split into local calendar time, as the time members need it.
struct LocalTime {
  int year, month, day, hour, minute, second;
  uint32_t nanos;
  int32_t utc_offset_seconds;
};

LocalTime ToLocal(std::chrono::system_clock::time_point t);

struct Line {
  Level level;
  std::string_view message;
  LocalTime time;
  // Whole seconds since the process started, for the coloured layout.
  int64_t uptime_seconds;
  const std::vector<Field>* fields;
};

// Appends the line, newline included, to `out`. Fails only for a value
// nested too deeply to render safely; `out` is then unspecified.
Error AppendLine(Layout layout, const Line& line, Buffer& out);

// Builds the sorted field list of a line into `out`: `base` overlaid with
// `info`, then `extra` (when its key is not empty) over both, then "time",
// "msg" and "level" moved to "fields.time", "fields.msg", "fields.level".
void MergeFields(const LogInfo& base, const LogInfo& info, std::string_view extra_key,
                 const LogValue* extra, std::vector<Field>& out);

// The text layout's rendering of a value before quoting: strings as they
// are, everything else as a default value formatter prints it. Fails like
// AppendLine.
Error AppendPlain(Buffer& out, const LogValue& value);

// "2006/01/02 15:04:05 " for the platform text logger's prefix.
// The JSON layout's rendering of one value, and of one string, for other
// JSON documents that carry log fields (the error notices). Invalid UTF-8
// becomes U+FFFD, so the result is always valid JSON. AppendJSON fails like
// AppendLine.
Error AppendJSON(Buffer& out, const LogValue& value);
void AppendJSONString(Buffer& out, std::string_view s);

void AppendDatePrefix(Buffer& out, const LocalTime& t);

}  // namespace lumatrace::logger::format
