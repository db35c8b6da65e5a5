/*
 * Wraps an HTTP handler so that a request logs a start line and, once the handler's coroutine
 * completes, an end line with the same fields plus the duration. A fresh random UUID ties the two
 * lines together.
 */
#include "server/streaming/request_log.h"

#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <string>

#include "server/streaming/request_context.h"

namespace lumatrace::server::streaming {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> logRequest(http::Handler handler, std::shared_ptr<logger::Logger> logger,
                                 http::ResponseWriter& w, const http::Request& r) {
  auto start = std::chrono::steady_clock::now();
  // Kept as plain strings while the handler runs (a WebSocket for days), and
  // made into log fields again for the end line.
  struct Fields {
    std::string uuid, method, urlPath, remoteIP;
    logger::LogInfo info() const {
      return {{"uuid", uuid}, {"method", method}, {"urlPath", urlPath}, {"remote_ip", remoteIP}};
    }
  };
  const Fields fields{boost::uuids::to_string(NewRandomUUID()), r.Method, r.Path, r.RemoteAddr};
  logger->ActivityLog("request_start", fields.info());
  co_await handler(w, r);
  // Built from the copies and not from r: the WebSocket handler releases the connection's request
  // while it runs.
  logger::LogInfo info = fields.info();
  // Whole milliseconds, cut off and not rounded: 1999.9 ms is logged as 1999.
  info["duration_ms"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
  logger->ActivityLog("request_end", info);
}

}  // namespace

http::Handler serveHTTPWithLogs(http::Handler handler, std::shared_ptr<logger::Logger> logger) {
  // The captures are copied into logRequest's by-value parameters, so the suspended coroutine does
  // not depend on this closure.
  return [handler = std::move(handler), logger = std::move(logger)](http::ResponseWriter& w,
                                                                    const http::Request& r) {
    return logRequest(handler, logger, w, r);
  };
}

}  // namespace lumatrace::server::streaming
