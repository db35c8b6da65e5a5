// Records what a handler answered (status, body, timing) while passing every
// write straight through to the real response writer. Used around small
// endpoints only: the whole body is kept in memory until the request ends.
// It offers the three basic response operations and nothing else, so it must
// not wrap an endpoint that takes over the connection (the WebSocket one).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http.h"

namespace lumatrace::server::middleware {

class WrappedResponseWriter final : public http::ResponseWriter {
 public:
  explicit WrappedResponseWriter(http::ResponseWriter& w);

  boost::beast::http::fields& Header() override;
  void WriteHeader(int code) override;
  Result<size_t> Write(std::string_view p) override;

  int Status() const { return status_; }
  size_t Size() const { return size_; }
  // Every chunk written, concatenated in write order.
  std::string Body() const;
  // Time since the wrapper was made, truncated to whole milliseconds.
  int64_t DurationMS() const;
  // A server-side failure: 500 through 599.
  bool ShouldReportOnAirbrake() const;

 private:
  int status_ = 200;
  size_t size_ = 0;
  std::chrono::steady_clock::time_point start_;
  http::ResponseWriter& w_;
  std::vector<std::string> body_;
};

// Status 200, size 0, started now, empty body.
inline WrappedResponseWriter NewWrappedResponseWriter(http::ResponseWriter& w) {
  return WrappedResponseWriter(w);
}

}  // namespace lumatrace::server::middleware
