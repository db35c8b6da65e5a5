// The notifier against a local stand-in of the notices API.
#include "reporting/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/tls.h"
#include "config/config.h"
#include "support/certs.h"
#include "support/notice_server.h"
#include "support/process.h"

namespace lumatrace::reporting {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;
using testing::NoticeServer;

// Project 42, the key and the environment reappear as literals in the expected requests below. The
// 2 s request timeout is what ends a held delivery unless a test sets its own.
NotifierOptions OptionsFor(const std::string& host) {
  NotifierOptions o;
  o.Host = host;
  o.ProjectID = 42;
  o.ProjectKey = "secret-key-5f1";
  o.Environment = "staging";
  o.HTTPClient.Timeout = 2s;
  return o;
}

// Throws on refused options, so a broken setup ends the test there instead of going on with a null
// notifier.
std::shared_ptr<Notifier> MustNew(NotifierOptions o) {
  auto n = Notifier::New(std::move(o));
  if (n.err) throw std::runtime_error(n.err.message());
  return n.value;
}

// The source location is taken in this function, so the backtrace names this file whichever test
// sends the notice. The parameters cover a string, an integer and a list.
Notice SampleNotice(std::string message) {
  Notice n = NewNotice("error", std::move(message), std::nullopt, SourceLocation::current());
  n.Params["record_type"] = "V";
  n.Params["attempts"] = int64_t{3};
  n.Params["headers"] = logger::LogList{"a", "b"};
  return n;
}

// Returns a reference into `v`, which must outlive it. A missing key or a value that is not an
// object throws and so fails the test.
const boost::json::object& Obj(const boost::json::value& v, std::string_view key) {
  return v.as_object().at(key).as_object();
}

TEST(NotifierTest, PostsTheNoticeToTheProjectEndpointWithTheKey) {
  NoticeServer service;
  auto notifier = MustNew(OptionsFor(service.URL()));
  EXPECT_TRUE(notifier->SendNoticeAsync(SampleNotice("kinesis_produce_err")));
  // The service sees a request before the notifier has handled the answer, so this wait is enough
  // to inspect the request but not to read Stats().
  auto got = service.WaitFor(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v3/projects/42/notices");
  EXPECT_EQ(r.authorization, "Bearer secret-key-5f1");
  EXPECT_EQ(r.content_type, "application/json");
  ASSERT_TRUE(r.json.is_object()) << r.body;

  const auto& err = r.json.at("errors").as_array().at(0).as_object();
  EXPECT_EQ(err.at("message").as_string(), "kinesis_produce_err");
  EXPECT_EQ(err.at("type").as_string(), "error");
  const auto& frame = err.at("backtrace").as_array().at(0).as_object();
  EXPECT_NE(std::string(frame.at("file").as_string()).find("notifier_test.cc"), std::string::npos);

  const auto& ctx = Obj(r.json, "context");
  EXPECT_EQ(ctx.at("environment").as_string(), "staging");
  EXPECT_EQ(ctx.at("severity").as_string(), "error");
  EXPECT_FALSE(ctx.at("hostname").as_string().empty());
  EXPECT_EQ(Obj(ctx, "notifier").at("name").as_string(), "lumatrace-airbrake");
  EXPECT_FALSE(ctx.contains("url")) << "no request attached";

  const auto& params = Obj(r.json, "params");
  EXPECT_EQ(params.at("record_type").as_string(), "V");
  EXPECT_EQ(params.at("attempts").as_int64(), 3);
  EXPECT_EQ(params.at("headers").as_array().size(), 2u);

  // Close returns an Error that is false when nothing went wrong. Sent is read after it because
  // only then has the delivery been settled.
  EXPECT_FALSE(notifier->Close());
  EXPECT_EQ(notifier->Stats().Sent, 1u);
}

TEST(NotifierTest, HostForms) {
  NoticeServer service;
  // The trailing slash must not be doubled: "/tracker/" and the API path join as
  // "/tracker/api/v3/...".
  auto with_path = MustNew(OptionsFor(service.URL() + "/tracker/"));
  with_path->SendNoticeAsync(SampleNotice("x"));
  auto got = service.WaitFor(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/tracker/api/v3/projects/42/notices");

  // Each of these is refused by New itself, before any notice exists: empty, no scheme, a scheme
  // other than HTTP, no host, an unclosed IPv6 bracket, and a port that is not a number.
  for (const char* bad :
       {"", "127.0.0.1:8080", "ftp://host", "http://", "http://[::1", "http://host:port"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Notifier::New(OptionsFor(bad)).err);
  }
}

TEST(NotifierTest, FailedDeliveriesAreCountedNotRetried) {
  NoticeServer refusing;
  refusing.SetMode(NoticeServer::Mode::kAnswer, 500);
  auto to_refusing = MustNew(OptionsFor(refusing.URL()));
  to_refusing->SendNoticeAsync(SampleNotice("x"));

  // A port nobody listens on: take one and let it go.
  std::string closed_url;
  {
    // The URL is copied out before the scope ends, since the server's destruction is what frees
    // the port.
    NoticeServer gone;
    closed_url = gone.URL();
  }
  auto to_nobody = MustNew(OptionsFor(closed_url));
  to_nobody->SendNoticeAsync(SampleNotice("x"));

  // A failed delivery is no error of Close; it shows only in Stats().Failed. Closing first also
  // makes sure both attempts have ended before the counts are read.
  EXPECT_FALSE(to_refusing->Close());
  EXPECT_FALSE(to_nobody->Close());
  EXPECT_EQ(to_refusing->Stats().Failed, 1u);
  EXPECT_EQ(to_nobody->Stats().Failed, 1u);
  EXPECT_EQ(refusing.Requests().size(), 1u) << "one attempt only";
}

TEST(NotifierTest, InFlightBoundDropsAndCriticalStillGoesThrough) {
  NoticeServer service;
  // Held requests are not answered, so admitted notices keep their places in flight while the loop
  // runs.
  service.SetMode(NoticeServer::Mode::kHold);
  auto o = OptionsFor(service.URL());
  o.MaxInFlight = 2;
  auto notifier = MustNew(o);

  const auto start = std::chrono::steady_clock::now();
  int admitted = 0;
  // Each true adds one: with a bound of 2, the first two calls are admitted and the other three
  // return false and count as dropped.
  for (int i = 0; i < 5; ++i) admitted += notifier->SendNoticeAsync(SampleNotice("x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "hand-over never waits";
  EXPECT_EQ(admitted, 2);
  EXPECT_EQ(notifier->Stats().Dropped, 3u);

  EXPECT_TRUE(notifier->NotifyCritical(Error("listen tcp 127.0.0.1:8443: address already in use")));
  // Two admitted notices plus the critical one, which passes although the bound is already
  // reached.
  auto got = service.WaitFor(3, 5s);
  ASSERT_EQ(got.size(), 3u);
  // Deliveries run concurrently, so the critical notice is looked for by severity and not by
  // position.
  bool critical_seen = false;
  for (const auto& r : got) {
    const auto& ctx = Obj(r.json, "context");
    if (ctx.at("severity").as_string() == "critical") {
      critical_seen = true;
      EXPECT_EQ(r.json.at("errors").as_array().at(0).at("message").as_string(),
                "listen tcp 127.0.0.1:8443: address already in use");
    }
  }
  EXPECT_TRUE(critical_seen);

  const auto closing = std::chrono::steady_clock::now();
  // The argument bounds this call. At 300 ms it is shorter than the 2 s request timeout, so the
  // held deliveries cannot end by themselves first.
  Error err = notifier->Close(300ms);
  EXPECT_TRUE(err) << "three notices were still in flight";
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  EXPECT_FALSE(notifier->SendNoticeAsync(SampleNotice("late"))) << "closed";
  EXPECT_FALSE(notifier->NotifyCritical(Error("late")));
  EXPECT_FALSE(notifier->Close()) << "a second close does nothing";
}

TEST(NotifierTest, CloseWaitsForNoticesInFlightUpToItsConfiguredBound) {
  EXPECT_EQ(NotifierOptions{}.CloseTimeout, kDefaultCloseTimeout);
  EXPECT_EQ(kDefaultCloseTimeout, 5s);

  NoticeServer slow;
  // The 400 ms delay lies well within both the 2 s request timeout and the 5 s close bound, so the
  // delivery must succeed if Close waits for it.
  slow.SetMode(NoticeServer::Mode::kDelay, 201, 400ms);
  auto finishing = MustNew(OptionsFor(slow.URL()));
  finishing->SendNoticeAsync(SampleNotice("x"));
  EXPECT_FALSE(finishing->Close());
  EXPECT_EQ(finishing->Stats().Sent, 1u) << "Close waited for the answer";

  NoticeServer stuck;
  stuck.SetMode(NoticeServer::Mode::kHold);
  auto o = OptionsFor(stuck.URL());
  // Far above the close bound, so that only CloseTimeout can end the wait.
  o.HTTPClient.Timeout = 30s;
  o.CloseTimeout = 300ms;
  auto abandoning = MustNew(o);
  abandoning->SendNoticeAsync(SampleNotice("x"));
  // Makes sure the request has reached the server, so that exactly one notice is in flight when
  // Close starts.
  ASSERT_EQ(stuck.WaitFor(1, 5s).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  Error err = abandoning->Close();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "airbrake: close timed out after 300 ms with 1 notices in flight");
  // The lower limit leaves 10 ms of slack under the 300 ms bound; the upper one allows for a slow
  // machine yet stays far below the request timeout.
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 2s);
}

TEST(NotifierTest, RequestTimeoutEndsAStuckDelivery) {
  NoticeServer stuck;
  stuck.SetMode(NoticeServer::Mode::kHold);
  auto o = OptionsFor(stuck.URL());
  // The reverse of the case above: the request timeout is now the shorter of the two, so the
  // delivery fails by itself and Close(3s) has nothing left to abandon.
  o.HTTPClient.Timeout = 300ms;
  auto notifier = MustNew(o);
  notifier->SendNoticeAsync(SampleNotice("x"));
  EXPECT_FALSE(notifier->Close(3s)) << "the delivery gave up by itself";
  EXPECT_EQ(notifier->Stats().Failed, 1u);
}

// Gives the server a certificate for "localhost" signed by `ca_`. `other_` signs nothing the
// server uses, so a client trusting only that CA must reject the connection.
class NotifierTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = lumatrace::testing::MakeRootCA("Tracker Test CA");
    other_ = lumatrace::testing::MakeRootCA("Other CA");
    auto server_cert = lumatrace::testing::MakeServerCert("localhost", ca_);
    lumatrace::testing::WriteCertPem(dir_ / "ca.pem", ca_.get());
    lumatrace::testing::WriteCertPem(dir_ / "other.pem", other_.get());
    server_tls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
    // The context takes its own references, so `server_cert` may go out of scope when SetUp
    // returns. With the certificate in place first, OpenSSL checks the key against it.
    SSL_CTX_use_certificate(server_tls_->native_handle(), server_cert.get());
    SSL_CTX_use_PrivateKey(server_tls_->native_handle(), server_cert.key.get());
  }
  lumatrace::testing::TempDir dir_;
  lumatrace::testing::CertAndKey ca_, other_;
  std::shared_ptr<ssl::context> server_tls_;
};

TEST_F(NotifierTLSTest, HTTPSUsesTheClientTLSSettings) {
  NoticeServer service(server_tls_);
  struct Case {
    std::string ca_file;
    std::string server_name;  // empty: the dialled host, 127.0.0.1
    bool delivered;
  };
  const std::string ca = (dir_ / "ca.pem").string(), other = (dir_ / "other.pem").string();
  // The first two rows trust the right CA and expect a matching name. The third fails on the name
  // alone and the fourth on the CA alone, so neither check can hide the loss of the other.
  for (const Case& c : {Case{ca, "localhost", true}, Case{ca, "", true},
                        Case{ca, "tracker.example", false}, Case{other, "localhost", false}}) {
    SCOPED_TRACE(c.ca_file + " " + c.server_name);
    auto tls = app::ClientTLSConfig(config::TLS{c.ca_file, "", ""});
    ASSERT_FALSE(tls.err);
    auto o = OptionsFor(service.URL());
    o.HTTPClient.TLS = tls.value;
    o.HTTPClient.TLS->server_name = c.server_name;
    auto notifier = MustNew(o);
    // One server serves all rows, so each row counts the requests added since this point.
    const size_t before = service.Requests().size();
    notifier->SendNoticeAsync(SampleNotice("over tls"));
    EXPECT_FALSE(notifier->Close());
    EXPECT_EQ(notifier->Stats().Sent, c.delivered ? 1u : 0u);
    // A rejected handshake leaves the server without a request, so the notice and its key were not
    // sent to a peer that failed verification.
    EXPECT_EQ(service.Requests().size() - before, c.delivered ? 1u : 0u);
  }
}

}  // namespace
}  // namespace lumatrace::reporting
