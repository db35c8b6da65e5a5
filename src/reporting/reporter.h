// The error reporter every layer may call: error-level log events and task
// faults become notices for the error-tracking service. It knows nothing of
// HTTP, so that back-ends and start-up can report without linking a server;
// requests are reported by the HTTP half in server/middleware. With no
// notifier every operation does nothing.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/source_location.h"
#include "common/supervised.h"
#include "logger/logger.h"
#include "reporting/notice.h"
#include "reporting/notifier.h"

namespace lumatrace::reporting {

class Reporter {
 public:
  explicit Reporter(std::shared_ptr<Notifier> notifier = nullptr)
      : notifier_(std::move(notifier)) {}

  // An error-level log event with its fields (see logMessage).
  void ReportLogMessage(logger::LogType logType, std::string_view message, const Error& err,
                        const logger::LogInfo& info,
                        SourceLocation where = SourceLocation::current()) const;

  // Message = `message`; Params "log_type", "error" (only for an error), then
  // every field of `info`, which wins over the two above.
  Notice logMessage(logger::LogType logType, std::string_view message, const Error& err,
                    const logger::LogInfo& info,
                    SourceLocation where = SourceLocation::current()) const;

  const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

 private:
  std::shared_ptr<Notifier> notifier_;
};

// What every supervised task of the server does with its fault: an error
// line "task_failed" with the task's name, and the same as a notice to the
// error tracker (none when `reporter` is null or has no notifier).
TaskFaultReporter TaskFaultLogger(std::shared_ptr<logger::Logger> logger,
                                  std::shared_ptr<const Reporter> reporter);

}  // namespace lumatrace::reporting
