/*
 * Turns log events and task faults into notices and hands them to the notifier, if there is one;
 * the notices carry no HTTP request.
 */
#include "reporting/reporter.h"

namespace lumatrace::reporting {

void Reporter::ReportLogMessage(logger::LogType logType, std::string_view message, const Error& err,
                                const logger::LogInfo& info, SourceLocation where) const {
  if (!notifier_) return;
  notifier_->SendNoticeAsync(logMessage(logType, message, err, info, where));
}

TaskFaultReporter TaskFaultLogger(std::shared_ptr<logger::Logger> logger,
                                  std::shared_ptr<const Reporter> reporter) {
  // The closure owns both pointers, so they live as long as the callable. Only `reporter` may be
  // null; `logger` is dereferenced on every fault.
  return [logger = std::move(logger), reporter = std::move(reporter)](std::string_view task,
                                                                      const Error& fault) {
    logger::LogInfo info{{"task", std::string(task)}};
    if (reporter) reporter->ReportLogMessage(logger::ERROR, "task_failed", fault, info);
    logger->ErrorLog("task_failed", fault, info);
  };
}

Notice Reporter::logMessage(logger::LogType logType, std::string_view message, const Error& err,
                            const logger::LogInfo& info, SourceLocation where) const {
  Notice n = NewNotice("log_message", std::string(message), std::nullopt, where);
  n.Params["log_type"] = std::string(logger::LogTypeName(logType));
  if (err) n.Params["error"] = err.message();
  // Runs last so that a field of `info` named "error" replaces the text set above.
  for (const auto& [k, v] : info) n.Params.insert_or_assign(k, v);
  return n;
}

}  // namespace lumatrace::reporting
