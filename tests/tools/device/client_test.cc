/*
 * Runs the device client, the load generator and the simulator against a mutual-TLS WebSocket
 * server inside the same process. The fixture creates the certificates once, then starts a new
 * TestServer on a free loopback port for each test. options() points a client at that server, and
 * the request path picks how the server behaves. The server runs on its own thread, so tests can
 * make blocking calls; the last request is shared with it under a mutex. Tests that don't need
 * this server use plain TEST.
 */
#include "device/client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "device/load.h"
#include "device/simulator.h"
#include "messages/stream_message.h"
#include "messages/zelvar/zelvar.h"
#include "support/certs.h"
#include "support/process.h"
#include "tools/device/load_report_checks.h"

namespace lumatrace::clients::device {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
// Makes each co_await return its error code as the first element of a tuple, so a lost connection
// ends a session through co_return and not through an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A PKI in a temporary directory: one root that issues the server's
// certificate (localhost, 127.0.0.1) and a device's, and a second root that
// nobody chains to.
struct Pki {
  testing::TempDir dir;
  std::string ca, serverCert, serverKey, deviceCert, deviceKey, otherCa;

  // The certificates and keys exist as objects only while this runs; afterwards the client and
  // server load them from the files. The root has to be made first, since it issues the other two.
  Pki() {
    auto root = testing::MakeRootCA("Test Root");
    auto server = testing::MakeServerCert("localhost", root);
    auto device = testing::MakeLeaf("00LSAMPLE1CAR0001", root);
    // A client that is given this root as its authority must refuse the server.
    auto other = testing::MakeRootCA("Other Root");
    ca = (dir / "ca.pem").string();
    serverCert = (dir / "server.pem").string();
    serverKey = (dir / "server.key").string();
    deviceCert = (dir / "device.pem").string();
    deviceKey = (dir / "device.key").string();
    otherCa = (dir / "other.pem").string();
    testing::WriteCertPem(ca, root.get());
    testing::WriteCertPem(serverCert, server.get());
    testing::WriteKeyPem(serverKey, server.key.get());
    testing::WriteCertPem(deviceCert, device.get());
    testing::WriteKeyPem(deviceKey, device.key.get());
    testing::WriteCertPem(otherCa, other.get());
  }
};

// A mutual-TLS server on loopback. "/status" answers "mtls ok"; a plain
// request elsewhere gets 400; an upgrade of "/refuse" is declined with 403.
// On "/ack" it answers each stream envelope like the real server: an
// acknowledgement with its txid and topic, or for the topic "bad" the error
// reply "incorrect message format". "/silent" reads and never answers. Any
// other upgrade echoes each message
// with its frame type, except the text "close-me", which it answers with a
// close frame (policy error, "bye").
class TestServer {
 public:
  // The members are initialized in the order they are declared, so ioc_ has to stay above
  // acceptor_, which is built on it.
  explicit TestServer(const Pki& pki) : ctx_(ssl::context::tls_server), acceptor_(ioc_) {
    ctx_.use_certificate_chain_file(pki.serverCert);
    ctx_.use_private_key_file(pki.serverKey, ssl::context::pem);
    ctx_.load_verify_file(pki.ca);
    // verify_peer alone would let a client without a certificate through; the second flag makes
    // the handshake fail in that case.
    ctx_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Port 0 lets the system pick a free port, which can be read back only after bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Must come before the thread starts: run_for returns at once when the context has no work.
    // port_ is also set by then, so port() needs no lock.
    asio::co_spawn(ioc_, accept(), asio::detached);
    // The limit ends the server after 60 seconds even if a test hangs. A test that runs longer
    // than that gets no more answers.
    thread_ = std::thread([this] { ioc_.run_for(std::chrono::seconds(60)); });
  }
  ~TestServer() {
    // stop() makes run_for return although accept() is still waiting. Without the join, destroying
    // a running std::thread would end the program.
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

  // Returns a copy, because the server thread may overwrite last_ as soon as the lock is released.
  http::request<http::string_body> lastRequest() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a session waiting for data doesn't hold up the
      // next accept.
      asio::co_spawn(ioc_, session(std::move(sock)), asio::detached);
    }
  }

  // The socket is taken by value so that it lives in the coroutine frame, which outlasts the loop
  // step that accepted it.
  asio::awaitable<void> session(tcp::socket sock) {
    ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), ctx_);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (hec) co_return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buf, req, kTuple);
    if (rec) co_return;
    {
      // Stored before any answer is sent, so a client that has its response can rely on
      // lastRequest() to show its own request.
      std::lock_guard<std::mutex> lock(mu_);
      last_ = req;
    }
    // An upgrade of any path but "/refuse" goes on to the WebSocket part; everything else is
    // answered here and the connection ends.
    if (!websocket::is_upgrade(req) || req.target() == "/refuse") {
      http::response<http::string_body> res;
      res.version(11);
      if (req.target() == "/status") {
        res.result(http::status::ok);
        res.body() = "mtls ok";
      } else if (websocket::is_upgrade(req)) {
        res.result(http::status::forbidden);
        res.body() = "Forbidden\n";
      } else {
        res.result(http::status::bad_request);
        res.body() = "Bad Request\n";
      }
      res.set("Sec-Websocket-Version", "13");
      // Sets Content-Length from the body, which tells the client where the response ends. The
      // body must therefore be complete by now.
      res.prepare_payload();
      co_await http::async_write(stream, res, kTuple);
      co_await stream.async_shutdown(kTuple);
      co_return;
    }
    // The TLS stream moves into the WebSocket stream and must not be used by its old name after
    // this.
    websocket::stream<ssl::stream<beast::tcp_stream>> ws(std::move(stream));
    // The upgrade request has already been read, so it is passed in; an accept without it would
    // wait for a second one.
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) co_return;
    for (;;) {
      // async_read appends to its buffer, so a new one for each message keeps the earlier data
      // out.
      beast::flat_buffer msg;
      auto [ec, n] = co_await ws.async_read(msg, kTuple);
      if (ec) co_return;
      std::string data = beast::buffers_to_string(msg.data());
      // The read still takes place, so the client's send succeeds and only its wait for a reply
      // runs out.
      if (req.target() == "/silent") continue;
      // Text frames on "/ack" skip this block and are echoed like on other paths.
      if (req.target() == "/ack" && ws.got_binary()) {
        auto parsed = messages::StreamMessageFromBytes(data);
        // An envelope that can't be parsed drops the connection without a close frame.
        if (!parsed.ok()) co_return;
        // Both kinds of reply carry the txid of the message, which lets the client match them to
        // what it sent.
        std::string reply =
            parsed.value.Topic() == "bad"
                ? messages::zelvar::FlatbuffersStreamToBytes(
                      "", "", parsed.value.TXID, "incorrect message format", 0, "", "", "", 0)
                : messages::zelvar::FlatbuffersStreamAckToBytes(parsed.value.TXID,
                                                                parsed.value.Topic(), "");
        ws.binary(true);
        co_await ws.async_write(asio::buffer(reply), kTuple);
        continue;
      }
      if (!ws.got_binary() && data == "close-me") {
        // The code and the reason travel in the close frame; ServerCloseIsReportedWithItsReason
        // expects to find both on the client side.
        co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "bye"),
                                kTuple);
        co_return;
      }
      // The frame type is a setting of the stream that stays until changed, so it is set again
      // before each echo.
      ws.binary(ws.got_binary());
      co_await ws.async_write(asio::buffer(data), kTuple);
    }
  }

  asio::io_context ioc_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  // Guards last_, which the server thread writes and the test thread reads.
  std::mutex mu_;
  http::request<http::string_body> last_;
};

// The key files are shared by all tests of the suite and only read. The server is new for each
// test, so no request or connection carries over.
class DeviceClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { server_ = std::make_unique<TestServer>(*pki_); }

  ClientOptions options() const {
    ClientOptions o;
    o.host = "127.0.0.1";
    o.port = server_->port();
    o.certFile = pki_->deviceCert;
    o.keyFile = pki_->deviceKey;
    o.caFile = pki_->ca;
    o.connectTimeout = std::chrono::seconds(3);
    o.handshakeTimeout = std::chrono::seconds(3);
    return o;
  }

  static Pki* pki_;
  std::unique_ptr<TestServer> server_;
};
Pki* DeviceClientTest::pki_ = nullptr;

TEST_F(DeviceClientTest, UpgradeCarriesHeadersAndPathAndEchoesBothFrameTypes) {
  ClientOptions o = options();
  o.path = "/ingest";
  o.headers = {{"X-TXID", "sock-1"},
               {"X-Network-Interface", "wifi"},
               {"Version", "2024.8"},
               {"User-Agent", "car/1"}};
  SyncClient client;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and in
  // the other tests.
  ASSERT_FALSE(client.Connect(o)) << "connect failed";
  EXPECT_EQ(client.UpgradeResponse().status, 101u);
  auto req = server_->lastRequest();
  EXPECT_EQ(req.target(), "/ingest");
  EXPECT_EQ(req["X-TXID"], "sock-1");
  EXPECT_EQ(req["X-Network-Interface"], "wifi");
  EXPECT_EQ(req["Version"], "2024.8");
  EXPECT_EQ(req["User-Agent"], "car/1");

  // The explicit length keeps the leading zero byte: three raw bytes and eight characters make 11.
  // The 0xff byte is not valid UTF-8, so this data could not go out as a text frame.
  const std::string binary("\x00\x01\xff payload", 11);
  ASSERT_FALSE(client.SendBinary(binary));
  auto b = client.Receive(std::chrono::seconds(3));
  ASSERT_TRUE(b.ok()) << b.err.message();
  EXPECT_TRUE(b.value.binary);
  EXPECT_EQ(b.value.data, binary);

  ASSERT_FALSE(client.SendText("hello"));
  auto t = client.Receive(std::chrono::seconds(3));
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_FALSE(t.value.binary);
  EXPECT_EQ(t.value.data, "hello");
  EXPECT_FALSE(client.Close());
  EXPECT_FALSE(client.IsOpen());
}

TEST_F(DeviceClientTest, ReceiveTimeoutLeavesTheConnectionUsable) {
  SyncClient client;
  ASSERT_FALSE(client.Connect(options()));
  auto start = std::chrono::steady_clock::now();
  // Nothing was sent, so the echo server has nothing to answer and the wait must run out.
  auto none = client.Receive(std::chrono::milliseconds(150));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(none.ok());
  // As<> gives a null pointer for any other kind of error, which separates a timeout from a closed
  // connection.
  EXPECT_NE(none.err.As<ReceiveTimeout>(), nullptr) << none.err.message();
  // Ten milliseconds of slack under the 150 requested allow for timer rounding.
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::seconds(2));

  // A timeout that cancelled the read by closing the stream would make this send or the next
  // receive fail.
  ASSERT_FALSE(client.SendBinary("after"));
  auto got = client.Receive(std::chrono::seconds(3));
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value.data, "after");
}

TEST_F(DeviceClientTest, RepliesQueuedBeforeReceiveAreKeptInOrder) {
  SyncClient client;
  ASSERT_FALSE(client.Connect(options()));
  // All five go out before the first Receive, so echoes can arrive while nobody waits for them.
  // The server answers one message at a time, so their order is that of sending.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(client.SendBinary("m" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) {
    auto got = client.Receive(std::chrono::seconds(3));
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.data, "m" + std::to_string(i));
  }
}

TEST_F(DeviceClientTest, ServerCloseIsReportedWithItsReason) {
  SyncClient client;
  ASSERT_FALSE(client.Connect(options()));
  ASSERT_FALSE(client.SendText("close-me"));
  auto got = client.Receive(std::chrono::seconds(3));
  ASSERT_FALSE(got.ok());
  const auto* closed = got.err.As<ConnectionClosed>();
  ASSERT_NE(closed, nullptr) << got.err.message();
  EXPECT_EQ(closed->Reason, "bye");
  EXPECT_EQ(closed->CloseCode, static_cast<uint16_t>(websocket::close_code::policy_error));
  // The client counts as closed once the server's close frame has been received, without a call to
  // Close().
  EXPECT_FALSE(client.IsOpen());
  // Sending on a closed connection must return an error.
  EXPECT_TRUE(client.SendBinary("late"));
}

TEST_F(DeviceClientTest, DeclinedUpgradeCarriesStatusAndBody) {
  ClientOptions o = options();
  o.path = "/refuse";
  SyncClient client;
  Error err = client.Connect(o);
  ASSERT_TRUE(err);
  // The server did answer, so the error has its own type that carries the response and differs
  // from a failed connection.
  const auto* declined = err.As<UpgradeDeclined>();
  ASSERT_NE(declined, nullptr) << err.message();
  EXPECT_EQ(declined->Status, 403u);
  EXPECT_EQ(declined->Body, "Forbidden\n");
}

// Request needs no connected client. A status such as 400 is a normal result, not an error: ok()
// only says that a response came back.
TEST_F(DeviceClientTest, PlainRequests) {
  auto status = SyncClient::Request(options(), "GET", "/status");
  ASSERT_TRUE(status.ok()) << status.err.message();
  EXPECT_EQ(status.value.status, 200u);
  EXPECT_EQ(status.value.body, "mtls ok");

  auto root = SyncClient::Request(options(), "GET", "/");
  ASSERT_TRUE(root.ok()) << root.err.message();
  EXPECT_EQ(root.value.status, 400u);
  // The lookup ignores case; the server wrote the name as Sec-Websocket-Version.
  EXPECT_EQ(root.value.Header("sec-websocket-version"), "13");
}

TEST_F(DeviceClientTest, HandshakeRefusals) {
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the certificate paths are
    // passed in as a parameter.
    void (*change)(ClientOptions&, const Pki&);
  };
  const Case cases[] = {
      {"server name not in the certificate",
       [](ClientOptions& o, const Pki&) { o.serverName = "other.example"; }},
      {"server chains to an authority we do not trust",
       [](ClientOptions& o, const Pki& p) { o.caFile = p.otherCa; }},
      {"no client certificate",
       [](ClientOptions& o, const Pki&) {
         o.certFile.clear();
         o.keyFile.clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = options();
    c.change(o, *pki_);
    SyncClient client;
    // The bound of 5 seconds lies below the connect and handshake timeouts added together, so
    // running through both in full would fail.
    auto start = std::chrono::steady_clock::now();
    // With TLS 1.3 the client may finish its own handshake before the server rejects a missing
    // certificate, so the check covers Connect as a whole and not one stage of it.
    EXPECT_TRUE(client.Connect(o));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(client.IsOpen());
  }
  // The same options with the name the certificate does carry succeed.
  ClientOptions named = options();
  named.host = "localhost";
  SyncClient client;
  EXPECT_FALSE(client.Connect(named));
}

// Values shared by the load tests, aimed at the path that acknowledges messages. The 20 second
// duration is an upper limit for the run that ends by count; the timed tests set their own.
LoadOptions loadOptions(const ClientOptions& client) {
  LoadOptions lo;
  lo.client = client;
  lo.client.path = "/ack";
  lo.vin = "00LSAMPLE1CAR0001";
  lo.records = {{"V", "payload"}};
  lo.connections = 4;
  lo.threads = 2;
  lo.window = 4;
  lo.duration = std::chrono::seconds(20);
  lo.connectRate = 1000;
  lo.drainTimeout = std::chrono::seconds(2);
  return lo;
}

TEST_F(DeviceClientTest, LoadCountsEveryAcknowledgementAndErrorReply) {
  LoadOptions lo = loadOptions(options());
  // Four connections of 60 messages give 240. Every third record has the topic "bad", so 80
  // messages get an error reply and 160 an acknowledgement.
  lo.countPerConnection = 60;
  lo.records = {{"V", "p"}, {"V", "p"}, {"bad", "p"}};
  auto res = RunLoad(lo);
  ASSERT_TRUE(res.ok()) << res.err.message();
  const LoadReport& r = res.value;
  EXPECT_EQ(r.established, 4);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.sent, 240);
  EXPECT_EQ(r.acks, 160);
  EXPECT_EQ(r.errorReplies, 80);
  ExpectTimingsOfAnsweredRun(r);
}

TEST_F(DeviceClientTest, OpenLoopKeepsToItsSchedule) {
  LoadOptions lo = loadOptions(options());
  lo.connections = 2;
  // A rate above zero selects the open loop, and it applies to all connections together, not to
  // each one.
  lo.targetRate = 200;
  lo.duration = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto res = RunLoad(lo);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.ok()) << res.err.message();
  // 200 per second for one second over two connections: never more than the
  // schedule allows, and every message answered.
  EXPECT_LE(res.value.sent, 202);
  // The lower bound is far below 200 so that a slow machine still passes.
  EXPECT_GT(res.value.sent, 50);
  // Equal figures mean the run also waited for the replies still on their way when sending
  // stopped.
  EXPECT_EQ(res.value.acks, res.value.sent);
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(DeviceClientTest, WarmupMessagesAreSentButNotCounted) {
  // One second of warm-up, then one second counted: the figures cover only
  // the second one, in both modes.
  for (double rate : {0.0, 200.0}) {
    LoadOptions lo = loadOptions(options());
    lo.connections = 2;
    lo.targetRate = rate;
    lo.warmup = std::chrono::seconds(1);
    lo.duration = std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    auto res = RunLoad(lo);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res.ok()) << res.err.message();
    const LoadReport& r = res.value;
    // Warm-up and counted time add up to two seconds. A run that skipped the warm-up would end
    // after about one.
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << rate;
    EXPECT_GT(r.sent, 0) << rate;
    EXPECT_EQ(r.acks, r.sent) << rate;
    // Counting the warm-up would bring this to about 2 seconds and fail the upper bound.
    EXPECT_GT(r.seconds, 0.5) << rate;
    EXPECT_LT(r.seconds, 1.5) << rate;
    // Only the scheduled mode has a known maximum. At 200 per second, counting the warm-up too
    // would give nearly 400 messages; without a rate the number depends on how fast replies come.
    if (rate > 0) {
      EXPECT_LE(r.sent, 202);
      EXPECT_GT(r.sent, 100);
    }
  }
}

TEST_F(DeviceClientTest, IdleLoadHoldsConnectionsWithoutSending) {
  LoadOptions lo = loadOptions(options());
  lo.connections = 3;
  lo.idle = true;
  lo.duration = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto res = RunLoad(lo);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.established, 3);
  EXPECT_EQ(res.value.sent, 0);
  // The connections have to stay open for the whole second, although no message keeps them busy.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST_F(DeviceClientTest, SimulatorPrintsEachReplyInTurn) {
  SimulatorOptions so;
  so.client = options();
  so.client.path = "/ack";
  so.vin = "00LSAMPLE1CAR0001";
  // Three messages over two records start again at the first, so the topics are V, bad, V and the
  // result is two acknowledgements and one error.
  so.records = {{"V", "p"}, {"bad", "p"}};
  so.count = 3;
  so.rate = 50;
  so.txidPrefix = "sim";
  std::ostringstream out;
  auto start = std::chrono::steady_clock::now();
  auto res = RunSimulator(so, out);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.sent, 3);
  EXPECT_EQ(res.value.acks, 2);
  EXPECT_EQ(res.value.errorReplies, 1);
  // The whole output is compared, so the order of the lines, the numbering of the txids from 0 and
  // the quotes around the error text are fixed here.
  EXPECT_EQ(out.str(), "connected to 127.0.0.1:" + std::to_string(server_->port()) +
                           " as vehicle_device.00LSAMPLE1CAR0001\n"
                           "ack txid=sim-0 topic=V\n"
                           "error txid=sim-1 text=\"incorrect message format\"\n"
                           "ack txid=sim-2 topic=V\n");
  // Three messages at 50 per second are two intervals apart.
  EXPECT_GE(took, std::chrono::milliseconds(35));
}

// The simulator waits for each reply before the next message. Of the two messages asked for only
// the first is sent, and the run ends with an error once replyTimeout has passed.
TEST_F(DeviceClientTest, SimulatorStopsWhenNoReplyComes) {
  SimulatorOptions so;
  so.client = options();
  so.client.path = "/silent";
  so.vin = "V";
  so.records = {{"V", "p"}};
  so.count = 2;
  so.replyTimeout = std::chrono::milliseconds(300);
  std::ostringstream out;
  auto start = std::chrono::steady_clock::now();
  auto res = RunSimulator(so, out);
  ASSERT_FALSE(res.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The result is filled in even when the run fails, so the counts up to that point can still be
  // read.
  EXPECT_EQ(res.value.sent, 1);
  EXPECT_EQ(res.value.acks, 0);
  EXPECT_NE(res.err.message().find("receive"), std::string::npos) << res.err.message();

  // A declined upgrade fails before any message goes out, and the status has to appear in the
  // error text.
  ClientOptions refused = options();
  refused.path = "/refuse";
  so.client = refused;
  auto fail = RunSimulator(so, out);
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.value.sent, 0);
  EXPECT_NE(fail.err.message().find("403"), std::string::npos) << fail.err.message();
}

TEST(DeviceLoad, UnreachableServerCountsFailedConnectionsWithinBounds) {
  asio::io_context ioc;
  // Binding to port 0 and closing again yields a port number on which nothing listens, so the
  // connection attempts fail.
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = probe.local_endpoint().port();
  probe.close();
  ClientOptions client;
  client.port = port;
  client.connectTimeout = std::chrono::milliseconds(500);
  client.handshakeTimeout = std::chrono::milliseconds(500);
  LoadOptions lo = loadOptions(client);
  lo.duration = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto res = RunLoad(lo);
  // The run itself succeeds even if no connection does; the failures show only in the report's
  // counts and in firstError.
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.established, 0);
  EXPECT_EQ(res.value.failed, 4);
  EXPECT_NE(res.value.firstError.find("connect"), std::string::npos) << res.value.firstError;
  EXPECT_EQ(res.value.sent, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(DeviceLoad, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.0.0.53", "::1", "localhost"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"10.0.0.1", "example.com", "0.0.0.0", "", "::"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(DeviceClientBounds, ConnectToSilentListenerTimesOut) {
  // A listener that accepts but never speaks TLS: the handshake bound ends
  // the attempt.
  asio::io_context ioc;
  // No accept call is needed: the system completes the TCP connection from the listen queue, so
  // the client gets as far as TLS and then waits for an answer.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ClientOptions o;
  o.port = acceptor.local_endpoint().port();
  o.handshakeTimeout = std::chrono::milliseconds(300);
  o.connectTimeout = std::chrono::milliseconds(300);
  SyncClient client;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.Connect(o));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(DeviceClientTest, ChosenKeyExchangeGroupIsOffered) {
  ClientOptions o = options();
  o.groups = "X25519";
  SyncClient client;
  EXPECT_FALSE(client.Connect(o));

  // The unknown name is refused while the TLS context is built, so no connection is involved, and
  // the message repeats the name.
  ClientOptions unknown = options();
  unknown.groups = "no-such-group";
  auto ctx = MakeTLSContext(unknown);
  ASSERT_FALSE(ctx.ok());
  EXPECT_NE(ctx.err.message().find("no-such-group"), std::string::npos) << ctx.err.message();
}

TEST(DeviceClientTLS, UnreadableFilesAreReported) {
  ClientOptions o;
  o.certFile = "/nonexistent/cert.pem";
  auto ctx = MakeTLSContext(o);
  ASSERT_FALSE(ctx.ok());
  // The message has to name the path, so a user can tell which of the configured files could not
  // be read.
  EXPECT_NE(ctx.err.message().find("/nonexistent/cert.pem"), std::string::npos);
}

}  // namespace
}  // namespace lumatrace::clients::device
