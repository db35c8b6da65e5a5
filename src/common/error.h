// Error values used across the server. Failures on the per-message path are
// values, never exceptions: a function returns an Error (or a Result) and the
// caller decides. An empty Error means success.
//
// Some errors are fixed values compared by identity (Is), others are
// recognised by their kind (As<T>).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lumatrace {

// Payload of an error. Subclass it for errors that carry fields of their own
// and are recognised by type.
class ErrorDetail {
 public:
  explicit ErrorDetail(std::string message) : message_(std::move(message)) {}
  virtual ~ErrorDetail() = default;
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : detail_(std::make_shared<const ErrorDetail>(std::move(message))) {}
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  // True when this is an error (not success).
  explicit operator bool() const { return detail_ != nullptr; }
  bool ok() const { return detail_ == nullptr; }

  // The error's text; empty for success.
  const std::string& message() const {
    static const std::string empty;
    return detail_ ? detail_->message() : empty;
  }

  // Identity comparison, for fixed error values.
  bool Is(const Error& other) const { return detail_ && detail_ == other.detail_; }

  // Kind test, for errors that carry their own fields.
  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(detail_.get());
  }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

// A value or an error. The value is meaningful only when err is empty, unless
// the producing function documents that it also fills it on failure (as
// record construction does).
template <typename T>
struct Result {
  T value{};
  Error err;

  bool ok() const { return err.ok(); }
};

}  // namespace lumatrace
