/*
 * Builds notices from requests, log events and finished responses and passes them to the notifier.
 * WithReporting wraps a handler so that its answer goes through a recording writer, which is
 * examined once the handler has finished; httpAirbrakeMessage then turns the recording into a
 * notice. ReportError and ReportLogMessage build theirs directly, and TaskFaultLogger goes through
 * the latter.
 */
#include "server/airbrake/handler.h"

#include <boost/asio/awaitable.hpp>

namespace lumatrace::server::airbrake {

namespace {

// Parameters are copied into the coroutine frame: the handler object that
// WithReporting returns may be gone before the request finishes.
boost::asio::awaitable<void> serveWithReporting(Handler handler, http::Handler next,
                                                http::ResponseWriter& w,
                                                const http::Request& request) {
  middleware::WrappedResponseWriter wrapped(w);
  co_await next(wrapped, request);
  // Reached only once `next` has completed; an exception from `next` leaves the coroutine before
  // this point, so no notice is sent here for it.
  if (wrapped.ShouldReportOnAirbrake() && handler.airbrakeNotifier()) {
    handler.airbrakeNotifier()->SendNoticeAsync(handler.httpAirbrakeMessage(request, wrapped));
  }
}

}  // namespace

void Handler::ReportError(const http::Request& request, const Error& err,
                          SourceLocation where) const {
  if (!airbrakeNotifier_) return;
  airbrakeNotifier_->SendNoticeAsync(NewNotice("error", err.message(), &request, where));
}

void Handler::ReportLogMessage(logger::LogType logType, std::string_view message, const Error& err,
                               const logger::LogInfo& info, SourceLocation where) const {
  if (!airbrakeNotifier_) return;
  airbrakeNotifier_->SendNoticeAsync(logMessage(logType, message, err, info, where));
}

TaskFaultReporter TaskFaultLogger(std::shared_ptr<logger::Logger> logger,
                                  std::shared_ptr<const Handler> handler) {
  return [logger = std::move(logger), handler = std::move(handler)](std::string_view task,
                                                                    const Error& fault) {
    logger::LogInfo info{{"task", std::string(task)}};
    // `where` defaults to this call, so the notice's frame is this lambda whichever task failed;
    // the "task" field tells them apart.
    if (handler) handler->ReportLogMessage(logger::ERROR, "task_failed", fault, info);
    logger->ErrorLog("task_failed", fault, info);
  };
}

http::Handler Handler::WithReporting(http::Handler next) const {
  return [handler = *this, next = std::move(next)](http::ResponseWriter& w,
                                                   const http::Request& request) {
    // The lambda is no coroutine itself: it passes its captures by value into one. `w` and
    // `request` stay references, so the caller must keep both alive until the awaitable completes.
    return serveWithReporting(handler, next, w, request);
  };
}

Notice Handler::logMessage(logger::LogType logType, std::string_view message, const Error& err,
                           const logger::LogInfo& info, SourceLocation where) const {
  Notice n = NewNotice("log_message", std::string(message), nullptr, where);
  n.Params["log_type"] = std::string(logger::LogTypeName(logType));
  if (err) n.Params["error"] = err.message();
  for (const auto& [k, v] : info) n.Params.insert_or_assign(k, v);
  return n;
}

Notice Handler::httpAirbrakeMessage(const http::Request& request,
                                    middleware::WrappedResponseWriter& w,
                                    SourceLocation where) const {
  Notice n = NewNotice("http_response", w.Body(), &request, where);
  n.Params["status_code"] = static_cast<int64_t>(w.Status());
  n.Params["duration_ms"] = w.DurationMS();
  for (const auto& field : w.Header()) {
    std::string name(field.name_string());
    auto it = n.Params.find(name);
    // Repeated headers collect in one list: two Set-Cookie fields give one entry with two values.
    // An entry of another type, such as the status_code number set above, is replaced by a list
    // first, since std::get would throw on it.
    if (it == n.Params.end() || !it->second.is<logger::LogList>()) {
      it = n.Params.insert_or_assign(name, logger::LogList{}).first;
    }
    std::get<logger::LogList>(it->second.storage()).emplace_back(std::string(field.value()));
  }
  return n;
}

}  // namespace lumatrace::server::airbrake
