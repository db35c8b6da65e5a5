// The error reporter the rest of the server calls: failed HTTP requests,
// error-level log events and 5xx answers of wrapped handlers become notices.
// With no notifier every operation does nothing.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/source_location.h"
#include "common/supervised.h"
#include "logger/logger.h"
#include "server/airbrake/notice.h"
#include "server/airbrake/notifier.h"
#include "server/http/http.h"
#include "server/middleware/wrapped_response_writer.h"

namespace lumatrace::server::airbrake {

class Handler {
 public:
  explicit Handler(std::shared_ptr<Notifier> notifier = nullptr)
      : airbrakeNotifier_(std::move(notifier)) {}

  // A failed request; the notice carries the request and the caller's frame.
  void ReportError(const http::Request& request, const Error& err,
                   SourceLocation where = SourceLocation::current()) const;

  // An error-level log event with its fields (see logMessage).
  void ReportLogMessage(logger::LogType logType, std::string_view message, const Error& err,
                        const logger::LogInfo& info,
                        SourceLocation where = SourceLocation::current()) const;

  // Calls `next` with a recording writer and reports a 5xx answer with its
  // body, status, duration and headers. The answer itself is unchanged.
  http::Handler WithReporting(http::Handler next) const;

  // Message = `message`; Params "log_type", "error" (only for an error), then
  // every field of `info`, which wins over the two above.
  Notice logMessage(logger::LogType logType, std::string_view message, const Error& err,
                    const logger::LogInfo& info,
                    SourceLocation where = SourceLocation::current()) const;

  // Message = the response body; Params "status_code", "duration_ms" and
  // every response header with the list of its values.
  Notice httpAirbrakeMessage(const http::Request& request, middleware::WrappedResponseWriter& w,
                             SourceLocation where = SourceLocation::current()) const;

  const std::shared_ptr<Notifier>& airbrakeNotifier() const { return airbrakeNotifier_; }

 private:
  std::shared_ptr<Notifier> airbrakeNotifier_;
};

// What every supervised task of the server does with its fault: an error
// line "task_failed" with the task's name, and the same as a notice to the
// error tracker (none when `handler` is null or has no notifier).
TaskFaultReporter TaskFaultLogger(std::shared_ptr<logger::Logger> logger,
                                  std::shared_ptr<const Handler> handler);

}  // namespace lumatrace::server::airbrake
