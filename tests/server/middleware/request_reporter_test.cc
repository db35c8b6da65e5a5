// The HTTP half of error reporting: the recording writer, the request
// details of a notice, which answers are reported, and that the answer
// itself never changes.
#include "server/middleware/request_reporter.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "server/middleware/wrapped_response_writer.h"
#include "support/notice_server.h"
#include "support/test_notifier.h"

namespace lumatrace::server::middleware {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using logger::LogValue;
using lumatrace::testing::NoticeServer;
using lumatrace::testing::NotifierFor;

// What the client would receive.
class FakeWriter : public http::ResponseWriter {
 public:
  boost::beast::http::fields& Header() override { return headers; }
  void WriteHeader(int s) override { status = s; }
  Result<size_t> Write(std::string_view data) override {
    // The limit holds for each call, not for the whole body. A short write returns both a count
    // and an error: with a limit of 3, "abcdef" appends "abc" and gives 3 together with "short
    // write".
    const size_t n = std::min(data.size(), accept_limit);
    body.append(data.substr(0, n));
    if (n < data.size()) return {n, Error("short write")};
    return {n, {}};
  }

  boost::beast::http::fields headers;
  int status = 0;  // 0: never set
  std::string body;
  // At this default the minimum in Write is always the size of the data, so writes are taken whole
  // unless a test lowers it.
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
  // A default state is enough: its presence alone turns the scheme of the expected URLs into
  // https.
  r.TLS = http::TLSState{};
  return r;
}

// Runs a handler to completion on a private loop.
void Serve(const http::Handler& h, http::ResponseWriter& w, const http::Request& r) {
  // The handler's coroutine works on references to the writer and the request, so the loop runs
  // here, before the caller's objects can go away.
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, h(w, r), asio::use_future);
  // Returns as soon as the handler has finished and no work is left; the five seconds are only an
  // upper bound.
  ioc.run_for(5s);
  // An exception thrown by the handler is stored in the future and comes out here, failing the
  // test that called.
  done.get();
}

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

  ww.WriteHeader(503);
  EXPECT_EQ(ww.Status(), 503);
  EXPECT_EQ(w.status, 503);
}

TEST(WrappedResponseWriterTest, SizeCountsAcceptedBytesAndBodyKeepsTheChunk) {
  FakeWriter w;
  w.accept_limit = 3;
  WrappedResponseWriter ww(w);
  // The writer takes three of the six bytes. Its count and error come back through the wrapper,
  // the size grows by 3, and the recorded body still keeps all six, so size and body length may
  // differ after a short write.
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
  // The sleep lasts at least 25 ms and began after the wrapper was made, so the lower bound is
  // firm. The upper one is loose enough for a slow machine, yet would catch a value in
  // microseconds, which would be at least 25000.
  EXPECT_GE(ww.DurationMS(), 25);
  EXPECT_LT(ww.DurationMS(), 5000);

  // Both edges of the range are tried from each side: 499 and 600 are out, 500 and 599 are in.
  for (auto [status, report] :
       {std::pair{200, false}, {499, false}, {500, true}, {503, true}, {599, true}, {600, false}}) {
    FakeWriter fw;
    WrappedResponseWriter x(fw);
    x.WriteHeader(status);
    EXPECT_EQ(x.ShouldReportOnAirbrake(), report) << status;
  }
}

TEST(RequestReporterTest, RequestDetailsRebuildTheURL) {
  http::Request r;
  r.Method = "POST";
  r.Target = "/a?b=1";
  r.RemoteAddr = "10.0.0.1:4000";
  r.Header.set(boost::beast::http::field::host, "example.test");
  EXPECT_EQ(RequestDetails(r).URL, "http://example.test/a?b=1");
  r.TLS = http::TLSState{};
  EXPECT_EQ(RequestDetails(r).URL, "https://example.test/a?b=1");
  // With no host there is no absolute URL to build, so the scheme goes as well, although the TLS
  // state is still set, and the bare target remains.
  r.Header.erase(boost::beast::http::field::host);
  EXPECT_EQ(RequestDetails(r).URL, "/a?b=1");
  EXPECT_EQ(RequestDetails(r).UserAgent, "");
}

TEST(RequestReporterTest, AFailedRequestReachesTheServiceWithItsDetails) {
  // Declared before the reporter, and therefore destroyed after it.
  NoticeServer service;
  RequestReporter h(NotifierFor(service));
  h.ReportError(SampleRequest(),
                Error("websocket: the client is not using the websocket protocol"));
  // The requests are read only after Close, because the exact count below relies on no notice
  // still being on its way. The result is an error value, so false means success.
  EXPECT_FALSE(h.notifier()->Close());
  auto got = service.Requests();
  ASSERT_EQ(got.size(), 1u);
  const boost::json::value& report_error = got[0].json;
  EXPECT_EQ(report_error.at("errors").as_array().at(0).at("message").as_string(),
            "websocket: the client is not using the websocket protocol");
  const auto& ctx = report_error.at("context").as_object();
  EXPECT_EQ(ctx.at("url").as_string(), "https://telemetry.example:8443/status?probe=1");
  EXPECT_EQ(ctx.at("httpMethod").as_string(), "GET");
  EXPECT_EQ(ctx.at("userAgent").as_string(), "probe/1.0");
  EXPECT_EQ(ctx.at("remoteAddr").as_string(), "127.0.0.1:50123");
  // A plain error carries its request details in the context alone; status, duration and headers
  // become params when the notice comes from WithReporting.
  EXPECT_TRUE(report_error.at("params").as_object().empty());
  const auto& frame = report_error.at("errors").as_array().at(0).at("backtrace").as_array().at(0);
  EXPECT_NE(std::string(frame.at("file").as_string()).find("request_reporter_test.cc"),
            std::string::npos)
      << "the reporting caller's frame is on top";
}

TEST(RequestReporterTest, WithReportingReportsServerErrorsOnlyAndNeverChangesTheAnswer) {
  struct Case {
    int status;  // 0: the handler sets none
    bool reported;
  };
  const Case cases[] = {{0, false},  {499, false}, {500, true},
                        {503, true}, {599, true},  {600, false}};
  NoticeServer service;
  RequestReporter h(NotifierFor(service));
  for (const Case& c : cases) {
    // The captured status lives in the lambda object, not in the coroutine's frame, so the handler
    // must outlive the run; inner stays in scope until Serve has returned.
    http::Handler inner = [status = c.status](http::ResponseWriter& w,
                                              const http::Request&) -> asio::awaitable<void> {
      w.Header().set(boost::beast::http::field::content_type, "text/plain");
      w.Header().insert("X-Multi", "a");
      // Unlike set, insert keeps the earlier value, so the notice must list both "a" and "b",
      // while a lookup by name gives the first.
      w.Header().insert("X-Multi", "b");
      if (status) w.WriteHeader(status);
      auto ex = co_await asio::this_coro::executor;
      // Suspends the handler so that the recorded duration has to span a wait on the loop; this is
      // where the lower bound of 15 below comes from.
      asio::steady_timer t(ex, 15ms);
      co_await t.async_wait(asio::use_awaitable);
      // Two writes, so that the notice's message must be joined from the chunks.
      w.Write("backend");
      w.Write(" down");
    };
    FakeWriter w;
    Serve(h.WithReporting(inner), w, SampleRequest());
    // For the first case this is 0: the wrapper's default 200 must not reach the client's writer.
    EXPECT_EQ(w.status, c.status) << "status passed through";
    EXPECT_EQ(w.body, "backend down");
    EXPECT_EQ(w.headers["X-Multi"], "a");
  }
  EXPECT_FALSE(h.notifier()->Close());
  auto got = service.Requests();
  ASSERT_EQ(got.size(), 3u) << "500, 503 and 599";
  // A set, as the order of arrival does not matter. With exactly three notices, three distinct
  // statuses also mean that none was reported twice.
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

TEST(RequestReporterTest, EmptyBodyServerErrorGivesAnEmptyMessage) {
  // No notifier is needed here, as the notice is only built and inspected, never sent.
  RequestReporter h;
  FakeWriter w;
  WrappedResponseWriter ww(w);
  ww.WriteHeader(502);
  reporting::Notice n = h.httpAirbrakeMessage(SampleRequest(), ww);
  EXPECT_EQ(n.Message(), "");
  EXPECT_EQ(n.Params.at("status_code"), LogValue(int64_t{502}));
  ASSERT_TRUE(n.Request);
}

TEST(RequestReporterTest, WithoutANotifierNothingHappens) {
  RequestReporter h;
  EXPECT_EQ(h.notifier(), nullptr);
  h.ReportError(SampleRequest(), Error("x"));
  http::Handler inner = [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
    w.WriteHeader(500);
    w.Write("boom");
    co_return;
  };
  FakeWriter w;
  // A 500 would be reported if there were a notifier, so this takes the reporting path with a null
  // one and the answer must still pass through intact.
  Serve(h.WithReporting(inner), w, SampleRequest());
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "boom");
}

}  // namespace
}  // namespace lumatrace::server::middleware
