// The error reporter below the HTTP layers: what a log event and a task
// fault put into a notice, that they reach the service, and doing nothing
// without a notifier.
#include "reporting/reporter.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "common/supervised.h"
#include "support/log_capture.h"
#include "support/notice_server.h"
#include "support/test_notifier.h"

namespace lumatrace::reporting {
namespace {

namespace asio = boost::asio;
using logger::LogInfo;
using logger::LogList;
using lumatrace::testing::NoticeServer;
using lumatrace::testing::NotifierFor;

// Table test of how logMessage fills a notice's params: the severity's name under log_type, a set
// error under error, then the caller's info, which wins on a shared key. With WARN, Error("e") and
// info {log_type: custom, error: mine}, neither "warn" nor "e" is left. The reporter has no
// notifier here, since building a notice needs none.
TEST(ReporterTest, LogMessageParams) {
  Reporter h;
  struct Case {
    std::string name;
    logger::LogType type;
    // A default Error means no failure, and then the error key must be absent, not empty.
    Error err;
    LogInfo info;
    LogInfo want;
  };
  const Case cases[] = {
      {"no error",
       logger::ERROR,
       Error(),
       {{"record_type", "V"}},
       {{"log_type", "error"}, {"record_type", "V"}}},
      {"with error",
       logger::ERROR,
       Error("stream not found"),
       {{"record_type", "V"}},
       {{"log_type", "error"}, {"error", "stream not found"}, {"record_type", "V"}}},
      {"info overrides",
       logger::WARN,
       Error("e"),
       {{"log_type", "custom"}, {"error", "mine"}},
       {{"log_type", "custom"}, {"error", "mine"}}},
      {"unknown severity", static_cast<logger::LogType>(99), Error(), {}, {{"log_type", ""}}},
      {"kinds kept",
       logger::DEBUG,
       Error(),
       {{"n", int64_t{5}}, {"list", LogList{"a"}}},
       {{"log_type", "debug"}, {"n", int64_t{5}}, {"list", LogList{"a"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notice n = h.logMessage(c.type, "kinesis_produce_stream_not_configured", c.err, c.info);
    EXPECT_EQ(n.Message(), "kinesis_produce_stream_not_configured");
    // A log message belongs to no HTTP request, so the notice must not claim one.
    EXPECT_FALSE(n.Request);
    // Compares the whole list, so a surplus key fails the case as much as a missing one.
    EXPECT_EQ(n.Params, c.want);
  }
}

TEST(ReporterTest, ALogMessageReachesTheServiceWithItsFields) {
  NoticeServer service;
  Reporter h(NotifierFor(service));
  h.ReportLogMessage(logger::ERROR, "redis_err", Error("connection refused"), {{"db", int64_t{2}}});
  // Close comes before the requests are read, because the exact count below only holds once
  // delivery is over.
  EXPECT_FALSE(h.notifier()->Close());
  auto got = service.Requests();
  ASSERT_EQ(got.size(), 1u);
  const boost::json::value& log_message = got[0].json;
  EXPECT_EQ(log_message.at("errors").as_array().at(0).at("message").as_string(), "redis_err");
  // Frame 0 must name this file, where the report was made, and not the reporter's own source.
  // Only the file name is searched for, as the directory depends on the build.
  const auto& frame = log_message.at("errors").as_array().at(0).at("backtrace").as_array().at(0);
  EXPECT_NE(std::string(frame.at("file").as_string()).find("reporter_test.cc"), std::string::npos)
      << "the reporting caller's frame is on top";
  EXPECT_FALSE(log_message.at("context").as_object().contains("url"));
  const auto& params = log_message.at("params").as_object();
  EXPECT_EQ(params.at("log_type").as_string(), "error");
  EXPECT_EQ(params.at("error").as_string(), "connection refused");
  EXPECT_EQ(params.at("db").as_int64(), 2);
}

TEST(ReporterTest, WithoutANotifierNothingHappens) {
  Reporter h;
  EXPECT_EQ(h.notifier(), nullptr);
  h.ReportLogMessage(logger::ERROR, "redis_err", Error("x"), {});
  // Building the notice still works without a notifier; only the sending is skipped.
  EXPECT_EQ(h.logMessage(logger::ERROR, "redis_err", Error("x"), {}).Message(), "redis_err");
}

// A supervised task that ends by a fault is logged and reported, and what
// waits on it is released.
TEST(ReporterTest, ATaskFaultIsLoggedAndReported) {
  NoticeServer service;
  auto handler = std::make_shared<Reporter>(NotifierFor(service));
  lumatrace::testing::LogCapture log(lumatrace::testing::LogCapture::Layout::kJSON);
  asio::io_context io;
  bool released = false;
  SpawnSupervised(
      io.get_executor(), "heap_release",
      []() -> asio::awaitable<void> {
        throw std::runtime_error("tcmalloc property missing");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the plain call instead of ending a running task.
        co_return;
      },
      TaskFaultLogger(log.logger(), handler), [&] { released = true; });
  // Returns once no work is left, so the release and the log line can be checked without waiting.
  io.run();
  EXPECT_TRUE(released);

  auto lines = log.With("task_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].str("task"), "heap_release");
  EXPECT_EQ(lines[0].str("error"), "tcmalloc property missing");

  EXPECT_FALSE(handler->notifier()->Close());
  auto got = service.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json.at("errors").as_array().at(0).at("message").as_string(), "task_failed");
  const auto& params = got[0].json.at("params").as_object();
  EXPECT_EQ(params.at("task").as_string(), "heap_release");
  EXPECT_EQ(params.at("error").as_string(), "tcmalloc property missing");

  // Without an error tracker the line is still written.
  TaskFaultLogger(log.logger(), nullptr)("usage_report", Error("x"));
  // One line from the task's fault and one from the direct call with a null reporter.
  EXPECT_EQ(log.With("task_failed").size(), 2u);
}

}  // namespace
}  // namespace lumatrace::reporting
