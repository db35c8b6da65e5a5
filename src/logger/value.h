// The value of one log field: what a LogInfo map holds. Log lines are built
// from these, so they cover the plain kinds both layouts can write: null,
// booleans, integers, floats, text, errors, lists and nested maps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace lumatrace::logger {

class LogValue;

using LogList = std::vector<LogValue>;
// A nested map. Keys are kept unique by the builder; both layouts write the
// members in ascending key order whatever order they were added in.
using LogObject = std::vector<std::pair<std::string, LogValue>>;

class LogValue {
 public:
  // An error field: rendered as its message, or as null / "<nil>" when empty.
  struct ErrorText {
    bool present = false;
    std::string message;
    friend bool operator==(const ErrorText&, const ErrorText&) = default;
  };

  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, float, double, std::string,
                               ErrorText, LogList, LogObject>;

  LogValue() : v_(nullptr) {}
  LogValue(std::nullptr_t) : v_(nullptr) {}
  LogValue(bool b) : v_(b) {}
  template <typename I,
            std::enable_if_t<
                std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  LogValue(I i) : v_(static_cast<int64_t>(i)) {}
  template <typename U, std::enable_if_t<std::is_integral_v<U> && !std::is_same_v<U, bool> &&
                                             std::is_unsigned_v<U>,
                                         int> = 0>
  LogValue(U u) : v_(static_cast<uint64_t>(u)) {}
  LogValue(float f) : v_(f) {}
  LogValue(double d) : v_(d) {}
  // A null C string is a null value rather than undefined behaviour.
  LogValue(const char* s) : v_(s ? Storage(std::string(s)) : Storage(nullptr)) {}
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(const Error& e) : v_(ErrorText{static_cast<bool>(e), e.message()}) {}
  LogValue(LogList l) : v_(std::move(l)) {}
  LogValue(LogObject o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T& get() const {
    return std::get<T>(v_);
  }

  friend bool operator==(const LogValue&, const LogValue&) = default;

 private:
  Storage v_;
};

// The fields of one line, by name.
using LogInfo = std::map<std::string, LogValue, std::less<>>;

}  // namespace lumatrace::logger
