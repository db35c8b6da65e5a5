// The JSON values of the messages published to the broker, and their one
// encoding: compact, object keys in ascending byte order, "<", ">", "&",
// U+2028 and U+2029 escaped, integers with every digit and floats in the
// shortest form that reads back to the same value. Subscribers compare these
// bytes across vehicles, so there is exactly one way to write each value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace lumatrace::datastore::mqtt {

class JsonValue;
using JsonList = std::vector<JsonValue>;
// Keys are sorted when encoded, so the order of insertion does not matter.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

class JsonValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, float, double, std::string,
                               JsonList, JsonObject>;

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int32_t i) : v_(static_cast<int64_t>(i)) {}
  JsonValue(int64_t i) : v_(i) {}
  JsonValue(uint32_t u) : v_(static_cast<uint64_t>(u)) {}
  JsonValue(uint64_t u) : v_(u) {}
  // A 32-bit float keeps its width: it is written as the shortest text that
  // reads back to the same 32-bit value (0.1f is "0.1", not 0.100000001...).
  JsonValue(float f) : v_(f) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(JsonList l) : v_(std::move(l)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Storage v_;
};

// Appends the encoding of `value` to `out`. A NaN or infinite float cannot be
// written; the error names the value, and `out` is then left partly written.
Error EncodeJSON(const JsonValue& value, std::string& out);

// The encoding as a new string.
Result<std::string> MarshalJSON(const JsonValue& value);

}  // namespace lumatrace::datastore::mqtt
