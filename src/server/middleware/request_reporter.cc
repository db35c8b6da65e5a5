/*
 * Turns HTTP requests into notices along two paths. A caller holding an error uses ReportError,
 * which sends at once; a handler wrapped by WithReporting first runs against a recording writer,
 * and a notice follows only if the recorded status is 5xx. Both take their request part from
 * RequestDetails and send nothing without a notifier.
 */
#include "server/middleware/request_reporter.h"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

namespace lumatrace::server::middleware {

namespace {

// Parameters are copied into the coroutine frame: the reporter object that
// WithReporting returns may be gone before the request finishes.
boost::asio::awaitable<void> serveWithReporting(RequestReporter reporter, http::Handler next,
                                                http::ResponseWriter& w,
                                                const http::Request& request) {
  // The duration counts from this construction, so it must come before the handler runs. w and
  // request are references and must outlive the awaitable.
  WrappedResponseWriter wrapped(w);
  co_await next(wrapped, request);
  // Reached only when next returns normally; an exception from it leaves this coroutine with no
  // notice sent.
  if (wrapped.ShouldReportOnAirbrake() && reporter.notifier()) {
    reporter.notifier()->SendNoticeAsync(reporter.httpAirbrakeMessage(request, wrapped));
  }
}

}  // namespace

reporting::NoticeRequest RequestDetails(const http::Request& request) {
  reporting::NoticeRequest d;
  d.Method = request.Method;
  const auto host = request.Header.find(boost::beast::http::field::host);
  // With no Host value to build on, the URL is the bare target, without a scheme.
  if (host != request.Header.end() && !host->value().empty()) {
    d.URL = fmt::format("{}://{}{}", request.TLS ? "https" : "http",
                        std::string_view(host->value()), request.Target);
  } else {
    d.URL = request.Target;
  }
  const auto ua = request.Header.find(boost::beast::http::field::user_agent);
  if (ua != request.Header.end()) d.UserAgent = std::string(ua->value());
  d.RemoteAddr = request.RemoteAddr;
  return d;
}

void RequestReporter::ReportError(const http::Request& request, const Error& err,
                                  SourceLocation where) const {
  if (!notifier()) return;
  notifier()->SendNoticeAsync(
      reporting::NewNotice("error", err.message(), RequestDetails(request), where));
}

http::Handler RequestReporter::WithReporting(http::Handler next) const {
  return [reporter = *this, next = std::move(next)](http::ResponseWriter& w,
                                                    const http::Request& request) {
    return serveWithReporting(reporter, next, w, request);
  };
}

reporting::Notice RequestReporter::httpAirbrakeMessage(const http::Request& request,
                                                       WrappedResponseWriter& w,
                                                       SourceLocation where) const {
  reporting::Notice n =
      reporting::NewNotice("http_response", w.Body(), RequestDetails(request), where);
  n.Params["status_code"] = static_cast<int64_t>(w.Status());
  n.Params["duration_ms"] = w.DurationMS();
  for (const auto& field : w.Header()) {
    std::string name(field.name_string());
    auto it = n.Params.find(name);
    // The first field of a name starts a list and later ones append, so two Set-Cookie fields give
    // one entry with two values. A header named like a non-list entry, say status_code, replaces
    // it.
    if (it == n.Params.end() || !it->second.is<logger::LogList>()) {
      it = n.Params.insert_or_assign(name, logger::LogList{}).first;
    }
    std::get<logger::LogList>(it->second.storage()).emplace_back(std::string(field.value()));
  }
  return n;
}

}  // namespace lumatrace::server::middleware
