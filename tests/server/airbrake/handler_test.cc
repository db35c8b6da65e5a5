// The error reporter: what each kind of report puts into a notice, the
// middleware's choice of answers to report, and doing nothing without a
// notifier.
#include "server/airbrake/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <limits>
#include <thread>

#include "common/supervised.h"
#include "notice_server.h"
#include "server/middleware/wrapped_response_writer.h"
#include "support/log_capture.h"

namespace lumatrace::server::airbrake {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using logger::LogInfo;
using logger::LogList;
using logger::LogValue;
using middleware::WrappedResponseWriter;
using testing::NoticeServer;

// What the client would receive.
class FakeWriter : public http::ResponseWriter {
 public:
  // Handed out by reference, so headers set through a wrapper land in this object.
  boost::beast::http::fields& Header() override { return headers; }
  void WriteHeader(int s) override { status = s; }
  // Takes at most accept_limit bytes per call, not in total. With a limit of 3, "abcdef" appends
  // "abc" and returns both the count 3 and a "short write" error.
  Result<size_t> Write(std::string_view data) override {
    const size_t n = std::min(data.size(), accept_limit);
    body.append(data.substr(0, n));
    if (n < data.size()) return {n, Error("short write")};
    return {n, {}};
  }

  boost::beast::http::fields headers;
  int status = 0;  // 0: never set
  std::string body;
  size_t accept_limit = std::numeric_limits<size_t>::max();
};

http::Request SampleRequest() {
  http::Request r;
  r.Method = "GET";
  r.Target = "/status?probe=1";
  r.Path = "/status";
  r.RawQuery = "probe=1";
  r.Header.set(boost::beast::http::field::host, "telemetry.example:8443");
  r.Header.set(boost::beast::http::field::user_agent, "probe/1.0");
  r.RemoteAddr = "127.0.0.1:50123";
  // An empty state, but a set one: it marks the request as having come over TLS, in line with the
  // https url the tests expect.
  r.TLS = http::TLSState{};
  return r;
}

// Runs a handler to completion on a private loop.
void Serve(const http::Handler& h, http::ResponseWriter& w, const http::Request& r) {
  asio::io_context ioc;
  // The coroutine holds w and r by reference, so both must live until this function returns.
  auto done = asio::co_spawn(ioc, h(w, r), asio::use_future);
  ioc.run_for(5s);
  // Rethrows whatever the handler threw, so that a fault fails the test instead of being lost in
  // the future.
  done.get();
}

// Builds a notifier that sends to the local test service. It throws on a failed setup, because a
// handler with a null notifier silently reports nothing and the test would then fail far from the
// cause.
std::shared_ptr<Notifier> NotifierFor(const NoticeServer& service) {
  NotifierOptions o;
  o.Host = service.URL();
  o.ProjectID = 7;
  o.ProjectKey = "k";
  o.Environment = "test";
  auto n = Notifier::New(o);
  if (n.err) throw std::runtime_error(n.err.message());
  return n.value;
}

// The wrapper forwards each call to the writer below it and keeps its own record of status, size
// and body, which the reporting later reads.
TEST(WrappedResponseWriterTest, RecordsWhatTheHandlerWrote) {
  FakeWriter w;
  WrappedResponseWriter ww = middleware::NewWrappedResponseWriter(w);
  EXPECT_EQ(ww.Status(), 200);
  EXPECT_EQ(ww.Size(), 0u);
  EXPECT_EQ(ww.Body(), "");

  ww.Header().set("X-Probe", "1");
  EXPECT_EQ(w.headers["X-Probe"], "1") << "headers are the wrapped writer's";
  EXPECT_EQ(ww.Write("ok").value, 2u);
  EXPECT_EQ(ww.Write("!!").value, 2u);
  EXPECT_EQ(ww.Status(), 200);
  EXPECT_EQ(ww.Size(), 4u);
  EXPECT_EQ(ww.Body(), "ok!!");
  EXPECT_EQ(w.body, "ok!!");
  EXPECT_EQ(w.status, 0) << "the default 200 is recorded, not sent";

  // A status set after body bytes is still recorded and passed on; the wrapper does not enforce an
  // order.
  ww.WriteHeader(503);
  EXPECT_EQ(ww.Status(), 503);
  EXPECT_EQ(w.status, 503);
}

// Size and Body differ on a short write: of six bytes offered the client took three, so Size is 3,
// while Body keeps all six for the report's message.
TEST(WrappedResponseWriterTest, SizeCountsAcceptedBytesAndBodyKeepsTheChunk) {
  FakeWriter w;
  w.accept_limit = 3;
  WrappedResponseWriter ww(w);
  auto r = ww.Write("abcdef");
  EXPECT_EQ(r.value, 3u);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(ww.Size(), 3u);
  EXPECT_EQ(ww.Body(), "abcdef");
}

TEST(WrappedResponseWriterTest, DurationAndReportableStatuses) {
  FakeWriter w;
  WrappedResponseWriter ww(w);
  std::this_thread::sleep_for(25ms);
  // The clock starts when the wrapper is built, so the sleep has to come after that. The upper
  // bound catches a wrong unit: 25 ms counted in microseconds would give at least 25000.
  EXPECT_GE(ww.DurationMS(), 25);
  EXPECT_LT(ww.DurationMS(), 5000);

  // The reportable range is 500 to 599 inclusive, tested on both sides of each end.
  for (auto [status, report] :
       {std::pair{200, false}, {499, false}, {500, true}, {503, true}, {599, true}, {600, false}}) {
    FakeWriter fw;
    WrappedResponseWriter x(fw);
    x.WriteHeader(status);
    EXPECT_EQ(x.ShouldReportOnAirbrake(), report) << status;
  }
}

// The severity and the error are defaults that the caller's info may replace, and values keep
// their kind: the integer 5 stays an integer and the list stays a list.
TEST(HandlerTest, LogMessageParams) {
  Handler h;
  struct Case {
    std::string name;
    // A value without a name, such as 99, still yields the log_type key, with an empty string.
    logger::LogType type;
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
    EXPECT_FALSE(n.Request);
    EXPECT_EQ(n.Params, c.want);
  }
}

// Sends one report tied to a request and one that is not, then checks that request details end up
// in the context and log fields in the params.
TEST(HandlerTest, ReportsReachTheServiceWithTheirDetails) {
  NoticeServer service;
  Handler h(NotifierFor(service));
  const http::Request req = SampleRequest();

  h.ReportError(req, Error("websocket: the client is not using the websocket protocol"));
  h.ReportLogMessage(logger::ERROR, "redis_err", Error("connection refused"), {{"db", int64_t{2}}});
  EXPECT_FALSE(h.airbrakeNotifier()->Close());
  auto got = service.Requests();
  ASSERT_EQ(got.size(), 2u);

  // The two notices are told apart by message, so the order of arrival does not matter. The
  // pointers refer into got, which must stay unchanged while they are in use.
  const boost::json::value* report_error = nullptr;
  const boost::json::value* log_message = nullptr;
  for (const auto& r : got) {
    const auto msg = r.json.at("errors").as_array().at(0).at("message").as_string();
    if (msg == "redis_err") log_message = &r.json;
    if (msg == "websocket: the client is not using the websocket protocol") report_error = &r.json;
  }
  // Has to stop the test on failure, since both pointers are dereferenced below.
  ASSERT_TRUE(report_error && log_message);

  const auto& ctx = report_error->at("context").as_object();
  EXPECT_EQ(ctx.at("url").as_string(), "https://telemetry.example:8443/status?probe=1");
  EXPECT_EQ(ctx.at("httpMethod").as_string(), "GET");
  EXPECT_EQ(ctx.at("userAgent").as_string(), "probe/1.0");
  EXPECT_EQ(ctx.at("remoteAddr").as_string(), "127.0.0.1:50123");
  // ReportError adds no params of its own; what it knows of the request is in the context.
  EXPECT_TRUE(report_error->at("params").as_object().empty());
  const auto& frame = report_error->at("errors").as_array().at(0).at("backtrace").as_array().at(0);
  EXPECT_NE(std::string(frame.at("file").as_string()).find("handler_test.cc"), std::string::npos)
      << "the reporting caller's frame is on top";

  // ReportLogMessage is given no request, so there is no url to show.
  EXPECT_FALSE(log_message->at("context").as_object().contains("url"));
  const auto& params = log_message->at("params").as_object();
  EXPECT_EQ(params.at("log_type").as_string(), "error");
  EXPECT_EQ(params.at("error").as_string(), "connection refused");
  EXPECT_EQ(params.at("db").as_int64(), 2);
}

// Runs each status through the middleware with one shared handler and service: six answers go out
// unchanged, and only the three in the 500 to 599 range leave a notice.
TEST(HandlerTest, WithReportingReportsServerErrorsOnlyAndNeverChangesTheAnswer) {
  struct Case {
    int status;  // 0: the handler sets none
    bool reported;
  };
  const Case cases[] = {{0, false},  {499, false}, {500, true},
                        {503, true}, {599, true},  {600, false}};
  NoticeServer service;
  Handler h(NotifierFor(service));
  for (const Case& c : cases) {
    // The coroutine reads status from the closure and not from a copy in its frame, so the closure
    // must live until the run is over.
    http::Handler inner = [status = c.status](http::ResponseWriter& w,
                                              const http::Request&) -> asio::awaitable<void> {
      w.Header().set(boost::beast::http::field::content_type, "text/plain");
      // Unlike set, insert keeps earlier values of the same name, so the report must list both "a"
      // and "b", in that order.
      w.Header().insert("X-Multi", "a");
      w.Header().insert("X-Multi", "b");
      // For 0 the call is skipped, and the writer's status must then stay 0: the middleware may
      // not send the default 200 by itself.
      if (status) w.WriteHeader(status);
      auto ex = co_await asio::this_coro::executor;
      // Suspends the handler in mid-answer, which gives duration_ms a known lower bound of 15 and
      // shows that recording goes on after a resume.
      asio::steady_timer t(ex, 15ms);
      co_await t.async_wait(asio::use_awaitable);
      // Written in two pieces, so the message "backend down" proves that the body is joined over
      // several writes.
      w.Write("backend");
      w.Write(" down");
    };
    FakeWriter w;
    // The wrapped handler and the request are temporaries; they last long enough because Serve
    // blocks until the handler has finished.
    Serve(h.WithReporting(inner), w, SampleRequest());
    EXPECT_EQ(w.status, c.status) << "status passed through";
    EXPECT_EQ(w.body, "backend down");
    // Looking up a repeated field gives its first value.
    EXPECT_EQ(w.headers["X-Multi"], "a");
  }
  EXPECT_FALSE(h.airbrakeNotifier()->Close());
  auto got = service.Requests();
  ASSERT_EQ(got.size(), 3u) << "500, 503 and 599";
  // Collected in a set because the order of arrival is not relied on. Three notices and three
  // distinct statuses together mean that none was reported twice.
  std::set<int64_t> statuses;
  for (const auto& r : got) {
    const auto& params = r.json.at("params").as_object();
    statuses.insert(params.at("status_code").as_int64());
    EXPECT_EQ(r.json.at("errors").as_array().at(0).at("message").as_string(), "backend down");
    EXPECT_GE(params.at("duration_ms").as_int64(), 15);
    EXPECT_EQ(params.at("Content-Type").as_array(), boost::json::array({"text/plain"}));
    EXPECT_EQ(params.at("X-Multi").as_array(), boost::json::array({"a", "b"}));
    EXPECT_EQ(r.json.at("context").at("url").as_string(),
              "https://telemetry.example:8443/status?probe=1");
  }
  EXPECT_EQ(statuses, (std::set<int64_t>{500, 503, 599}));
}

// With no body written the message stays empty and no status text is put in its place. The notice
// is built directly, without a notifier, and still carries the request.
TEST(HandlerTest, EmptyBodyServerErrorGivesAnEmptyMessage) {
  Handler h;
  FakeWriter w;
  WrappedResponseWriter ww(w);
  ww.WriteHeader(502);
  Notice n = h.httpAirbrakeMessage(SampleRequest(), ww);
  EXPECT_EQ(n.Message(), "");
  EXPECT_EQ(n.Params.at("status_code"), LogValue(int64_t{502}));
  ASSERT_TRUE(n.Request);
}

TEST(HandlerTest, WithoutANotifierNothingHappens) {
  Handler h;
  EXPECT_EQ(h.airbrakeNotifier(), nullptr);
  h.ReportError(SampleRequest(), Error("x"));
  h.ReportLogMessage(logger::ERROR, "redis_err", Error("x"), {});
  // Answers 500, which would be reported if there were a notifier, so the middleware's reporting
  // branch is the one tested here.
  http::Handler inner = [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
    w.WriteHeader(500);
    w.Write("boom");
    co_return;
  };
  FakeWriter w;
  Serve(h.WithReporting(inner), w, SampleRequest());
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "boom");
}

// A supervised task that ends by a fault is logged and reported, and what
// waits on it is released.
TEST(HandlerTest, ATaskFaultIsLoggedAndReported) {
  NoticeServer service;
  // Shared, because the fault logger takes the handler as a shared pointer, which may also be
  // null, as at the end of this test.
  auto handler = std::make_shared<Handler>(NotifierFor(service));
  lumatrace::testing::LogCapture log(lumatrace::testing::LogCapture::Layout::kJSON);
  asio::io_context io;
  // The release callback writes to this by reference, so it must outlive the run of the loop.
  bool released = false;
  SpawnSupervised(
      io.get_executor(), "heap_release",
      []() -> asio::awaitable<void> {
        throw std::runtime_error("tcmalloc property missing");
        // Not reached, yet needed: the keyword turns the lambda into a coroutine, so the throw
        // happens inside the supervised task.
        co_return;
      },
      TaskFaultLogger(log.logger(), handler), [&] { released = true; });
  io.run();
  EXPECT_TRUE(released);

  auto lines = log.With("task_failed");
  // One fault must give exactly one line; the index below also relies on it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].str("task"), "heap_release");
  EXPECT_EQ(lines[0].str("error"), "tcmalloc property missing");

  // The log line is there as soon as the loop has ended, but the notice is counted only after the
  // notifier is closed.
  EXPECT_FALSE(handler->airbrakeNotifier()->Close());
  auto got = service.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json.at("errors").as_array().at(0).at("message").as_string(), "task_failed");
  const auto& params = got[0].json.at("params").as_object();
  EXPECT_EQ(params.at("task").as_string(), "heap_release");
  EXPECT_EQ(params.at("error").as_string(), "tcmalloc property missing");

  // Without an error tracker the line is still written.
  TaskFaultLogger(log.logger(), nullptr)("usage_report", Error("x"));
  // The count rises from one to two, as the null handler drops only the notice.
  EXPECT_EQ(log.With("task_failed").size(), 2u);
}

}  // namespace
}  // namespace lumatrace::server::airbrake
