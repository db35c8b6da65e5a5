#include "server/middleware/wrapped_response_writer.h"

namespace lumatrace::server::middleware {

WrappedResponseWriter::WrappedResponseWriter(http::ResponseWriter& w)
    : start_(std::chrono::steady_clock::now()), w_(w) {}

boost::beast::http::fields& WrappedResponseWriter::Header() { return w_.Header(); }

void WrappedResponseWriter::WriteHeader(int code) {
  status_ = code;
  w_.WriteHeader(code);
}

Result<size_t> WrappedResponseWriter::Write(std::string_view p) {
  Result<size_t> r = w_.Write(p);
  size_ += r.value;
  // The chunk as the handler wrote it, whatever the wrapped writer accepted:
  // the report shows what the handler meant to answer.
  body_.emplace_back(p);
  return r;
}

std::string WrappedResponseWriter::Body() const {
  std::string out;
  size_t n = 0;
  for (const auto& chunk : body_) n += chunk.size();
  out.reserve(n);
  for (const auto& chunk : body_) out += chunk;
  return out;
}

int64_t WrappedResponseWriter::DurationMS() const {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  return static_cast<int64_t>(elapsed.count() * 1000);
}

bool WrappedResponseWriter::ShouldReportOnAirbrake() const {
  return status_ >= 500 && status_ <= 599;
}

}  // namespace lumatrace::server::middleware
