// The server binary itself, started with a generated configuration and PKI
// on a free loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <thread>

#include "device/client.h"
#include "device/messages.h"
#include "stream_fixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/server_binary.h"

namespace lumatrace::testing {
namespace {

using std::chrono::milliseconds;

// Follows one record all the way through the running process: a plain request first shows that the
// mutual TLS listener answers, then a device connection sends a record and gets its
// acknowledgement.
TEST(ServerBinary, VehicleRecordIsAcknowledgedAndLogged) {
  ServerBinary server;
  server.Start();
  ASSERT_TRUE(server.WaitListening()) << server.Log();

  auto status = clients::device::SyncClient::Request(server.Vehicle(), "GET", "/status");
  ASSERT_TRUE(status.ok()) << status.err.message();
  EXPECT_EQ(status.value.body, "mtls ok");

  clients::device::SyncClient c;
  // Connect and SendBinary return an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(c.Connect(server.Vehicle()));
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-bin")));
  auto frame = c.Receive(milliseconds(5000));
  ASSERT_TRUE(frame.ok()) << frame.err.message();
  auto reply = clients::device::DecodeReply(frame.value.data);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value.kind, clients::device::Reply::Kind::kAck);
  // The reply repeats the id and topic of the message, which is how a device can tell which record
  // it settles.
  EXPECT_EQ(reply.value.txid, "tx-bin");
  EXPECT_EQ(reply.value.topic, "V");
  // Polled, because the test does not count on the log line having reached the captured output
  // when the acknowledgement arrives.
  EXPECT_TRUE(WaitFor([&] { return server.Log().find("\"record_payload\"") != std::string::npos; },
                      milliseconds(3000)))
      << server.Log();
  c.Close();
}

// Occupies a port first and then starts the server on it, so that the listen fails after the
// producers have been created.
TEST(ServerBinary, ListenAddressInUseClosesProducersAndStops) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname below reads back
  // which.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);

  ServerBinary server({{"V", boost::json::array{"logger"}}}, ntohs(addr.sin_port));
  server.Start();
  auto status = server.process->WaitExit(milliseconds(10000));
  // Held until the server has exited or the wait has run out, since an earlier close would free
  // the port. Closed ahead of the assertions, so a failure does not leak it.
  close(holder);
  ASSERT_TRUE(status.has_value()) << "server still running";
  EXPECT_NE(*status, 0);
  std::string log = server.Log();
  size_t closing = log.find("\"attempting_to_close\"");
  size_t stopped = log.find("\"stopped_server\"");
  ASSERT_NE(closing, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  // The producers are closed before the server reports itself stopped, even though it never served
  // anything.
  EXPECT_LT(closing, stopped);
  EXPECT_NE(log.find("\"dispatcher\":\"logger\""), std::string::npos) << log;
  // Searched from the stop message onwards, so the cause has to appear with it or after it.
  EXPECT_NE(log.find("address already in use", stopped), std::string::npos) << log;
}

// Offsets of the messages in the log, in the order given; npos for one that
// is missing or out of order.
std::vector<size_t> inOrder(const std::string& log, const std::vector<std::string>& msgs) {
  // Each search starts where the last match was found, so a message that occurs only earlier
  // counts as missing. The scan ends at the first miss: with "a" logged after "b", asking for "a"
  // then "b" gives the offset of "a" and npos. The result can thus be shorter than msgs, and
  // callers look for npos, not at the length. The names in one call must differ, or the same line
  // would match twice.
  std::vector<size_t> at;
  size_t from = 0;
  for (const auto& m : msgs) {
    size_t pos = log.find("\"msg\":\"" + m + "\"", from);
    at.push_back(pos);
    if (pos == std::string::npos) break;
    from = pos;
  }
  return at;
}

TEST(ServerBinary, TerminationSignalSaysGoingAwayToDevicesAndExitsCleanly) {
  ServerBinary server;
  server.Start();
  ASSERT_TRUE(server.WaitListening()) << server.Log();

  clients::device::SyncClient c;
  ASSERT_FALSE(c.Connect(server.Vehicle()));
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-before-stop")));
  // Waiting for the acknowledgement makes sure that the connection is up and the record handled
  // before the signal is sent.
  auto ack = c.Receive(milliseconds(5000));
  ASSERT_TRUE(ack.ok()) << ack.err.message();

  ASSERT_EQ(kill(server.process->pid(), SIGTERM), 0);
  // The device is told the server is going away (1001), not cut off.
  auto closed = c.Receive(milliseconds(5000));
  // Receive fails with the close as its error. Reading here also lets the client answer the close
  // frame, which is why no expired grace period may appear in the log below.
  ASSERT_FALSE(closed.ok());
  const auto* why = closed.err.As<clients::device::ConnectionClosed>();
  ASSERT_NE(why, nullptr) << closed.err.message();
  EXPECT_EQ(why->CloseCode, 1001) << closed.err.message();

  auto status = server.process->WaitExit(milliseconds(10000));
  ASSERT_TRUE(status.has_value()) << "server still running\n" << server.Log();
  EXPECT_EQ(*status, 0) << server.Log();
  const std::string log = server.Log();
  // The device is disconnected before the producers are closed, and the stop message comes last.
  auto at = inOrder(
      log, {"stopping_server", "socket_disconnected", "attempting_to_close", "stopped_server"});
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << log;
  EXPECT_EQ(log.find("stop_grace_period_expired"), std::string::npos) << log;
}

// Starts the server and connects a device that then never reads, so it
// never answers a close frame.
bool startWithSilentDevice(ServerBinary& server, clients::device::SyncClient& device) {
  server.Start();
  // Connect returns an error that tests true on failure.
  if (!server.WaitListening() || device.Connect(server.Vehicle())) return false;
  // The client can finish connecting before the server has logged it. Waiting for the line means
  // that a signal sent next finds the device connected.
  return WaitFor([&] { return server.Log().find("socket_connected") != std::string::npos; },
                 milliseconds(5000));
}

TEST(ServerBinary, GracePeriodEndsConnectionsThatDoNotAnswerTheClose) {
  // A device that never reads does not answer the close frame; the grace
  // period (here 300 ms) bounds how long it holds the stop.
  ServerBinary server;
  // Durations in the configuration are in nanoseconds.
  server.config["stop_grace_period"] = 300'000'000;
  clients::device::SyncClient silent;
  ASSERT_TRUE(startWithSilentDevice(server, silent)) << server.Log();

  ASSERT_EQ(kill(server.process->pid(), SIGTERM), 0);
  auto status = server.process->WaitExit(milliseconds(5000));
  ASSERT_TRUE(status.has_value()) << "server still running\n" << server.Log();
  // Running out of grace is still a clean stop, with exit status 0.
  EXPECT_EQ(*status, 0);
  auto at = inOrder(server.Log(), {"stopping_server", "stop_grace_period_expired",
                                   "socket_disconnected", "stopped_server"});
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0) << server.Log();
}

TEST(ServerBinary, SecondSignalEndsAtOnce) {
  ServerBinary server;
  // One minute, far longer than the waits below, so an exit within them can only be the work of
  // the second signal.
  server.config["stop_grace_period"] = 60'000'000'000;
  clients::device::SyncClient silent;
  ASSERT_TRUE(startWithSilentDevice(server, silent)) << server.Log();

  ASSERT_EQ(kill(server.process->pid(), SIGTERM), 0);
  // The first signal must have started the stop before the second is sent, or the two could not be
  // told apart.
  ASSERT_TRUE(WaitFor([&] { return server.Log().find("stopping_server") != std::string::npos; },
                      milliseconds(5000)));
  // Draining: the silent device holds it for the minute of grace.
  EXPECT_FALSE(server.process->WaitExit(milliseconds(300)).has_value());
  ASSERT_EQ(kill(server.process->pid(), SIGINT), 0);
  auto status = server.process->WaitExit(milliseconds(3000));
  ASSERT_TRUE(status.has_value()) << "a second signal did not end the process";
  // The second signal differs from the first, so the status shows which of them ended the process:
  // SIGINT is 2, giving 130.
  EXPECT_EQ(*status, 128 + SIGINT);
  // Ending at once skips the orderly stop, so its last message must be missing.
  EXPECT_EQ(server.Log().find("stopped_server"), std::string::npos);
}

// Whether the server has ended the connection: a read sees its end (or a
// reset) within `within`.
bool endedWithin(int fd, milliseconds within) {
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500,000 us. The limit applies to
  // each recv, not to the loop as a whole.
  timeval tv{static_cast<time_t>(within.count() / 1000),
             static_cast<suseconds_t>((within.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  // Bytes that arrive are thrown away; what counts is how the stream ends.
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A timeout is reported as EAGAIN or EWOULDBLOCK and means the connection is still open. Other
    // errors, such as a reset, count as ended.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Opens plain TCP with nothing sent on it. The caller closes the descriptor.
int connectRaw(uint16_t port) {
  int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// A connection must be upgraded within the handshake deadline, wherever it
// stalls on the way; an upgraded device is under the deadline no more.
TEST(ServerBinary, ConnectionsThatStallBeforeTheUpgradeAreDropped) {
  ServerBinary server;
  // One second, long enough for the 300 ms check below to fall inside it.
  server.config["handshake_timeout"] = 1'000'000'000;
  server.Start();
  ASSERT_TRUE(server.WaitListening()) << server.Log();

  clients::device::SyncClient device;
  // Connected before the stalling connections, so by the time they have been dropped it has
  // outlived the deadline as well.
  ASSERT_FALSE(device.Connect(server.Vehicle()));

  int silent = connectRaw(server.port);
  int partialHello = connectRaw(server.port);
  const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03};
  // Sends ten bytes and nothing more, so this connection stalls with its handshake begun.
  send(partialHello, hello, sizeof hello, 0);

  // TLS done, and then no request.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(server.pki.serverCA.string());
  // The server authenticates devices by certificate, so without one this connection would not get
  // past TLS to the stage being tested.
  ctx.use_certificate_chain_file(server.pki.vehicleCert.string());
  ctx.use_private_key_file(server.pki.vehicleKey.string(), asio::ssl::context::pem);
  asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
  tls.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port});
  tls.handshake(asio::ssl::stream_base::client);

  // The connections are checked one after another, but their deadlines ran from the start side by
  // side, so the later checks may find theirs already ended.
  EXPECT_FALSE(endedWithin(silent, milliseconds(300))) << "dropped before its deadline";
  EXPECT_TRUE(endedWithin(silent, milliseconds(5000))) << "a silent connection is held";
  EXPECT_TRUE(endedWithin(partialHello, milliseconds(5000))) << "a stalled handshake is held";
  // Reads the socket beneath TLS. Encrypted bytes that come before the end are skipped by
  // endedWithin.
  EXPECT_TRUE(endedWithin(tls.next_layer().native_handle(), milliseconds(5000)))
      << "a connection without a request is held";
  close(silent);
  close(partialHello);

  // The device upgraded long before and outlives the deadline.
  ASSERT_FALSE(device.SendBinary(VehicleMessage("tx-after-deadline")));
  auto ack = device.Receive(milliseconds(5000));
  ASSERT_TRUE(ack.ok()) << ack.err.message();
  EXPECT_EQ(clients::device::DecodeReply(ack.value.data).value.txid, "tx-after-deadline");

  const std::string log = server.Log();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("handshake deadline exceeded", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  // The two are the silent connection and the one with the partial hello. The third had finished
  // TLS, so its end is not reported as a handshake error.
  EXPECT_EQ(lines, 2u) << "one line for each connection dropped inside TLS\n" << log;
  EXPECT_NE(log.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << log;
  device.Close();
}

// The server waits for a whole first record before it starts TLS; a
// ClientHello that arrives in pieces, with pauses between them, is still
// answered and the handshake completes.
TEST(ServerBinary, AClientHelloInPiecesStillCompletesTheHandshake) {
  ServerBinary server;
  server.Start();
  ASSERT_TRUE(server.WaitListening()) << server.Log();

  // OpenSSL works on memory buffers here and the test moves the bytes to the socket itself, which
  // is what lets it choose where the ClientHello is cut.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, server.pki.serverCA.c_str(), nullptr), 1);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, server.pki.vehicleCert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, server.pki.vehicleKey.c_str(), SSL_FILETYPE_PEM), 1);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // Passes ownership of both buffers to ssl, so SSL_free releases them and they are not freed
  // separately.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);

  const int fd = connectRaw(server.port);
  const int one = 1;
  // Without this the kernel could hold back a small piece and send it together with the next.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Returns -1 because the server's answer is needed to go on, but by then the ClientHello is
  // waiting in out.
  ASSERT_EQ(SSL_do_handshake(ssl), -1);
  char* hello = nullptr;
  // hello points into the buffer of out and is not a copy, so out may be reset only after the last
  // piece has been sent.
  const long helloSize = BIO_get_mem_data(out, &hello);
  // Keeps the cuts in ascending order and the middle one beyond the five-byte record header: 21
  // bytes would be cut at 3 and 10.
  ASSERT_GT(helloSize, 20);
  // The record header split, then the body in two parts.
  const long cuts[] = {0, 3, helloSize / 2, helloSize};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_EQ(send(fd, hello + cuts[i], cuts[i + 1] - cuts[i], 0), cuts[i + 1] - cuts[i]);
    // The pause lets the server see each piece on its own before the next arrives.
    std::this_thread::sleep_for(milliseconds(150));
  }
  (void)BIO_reset(out);

  int result = -1;
  // Each round hands the server's bytes to OpenSSL and sends back what it produces. The cap of 20
  // keeps a handshake that makes no progress from looping forever.
  for (int round = 0; round < 20 && result != 1; ++round) {
    char buf[16384];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the server did not answer the ClientHello";
    BIO_write(in, buf, static_cast<int>(n));
    result = SSL_do_handshake(ssl);
    char* pending = nullptr;
    // Sent before the result is looked at, because the step that completes the handshake can also
    // leave a last message that the server still needs.
    if (const long size = BIO_get_mem_data(out, &pending); size > 0) {
      ASSERT_EQ(send(fd, pending, size, 0), size);
      (void)BIO_reset(out);
    }
    if (result != 1) {
      // Needing more input is the one acceptable reason for not being finished; anything else,
      // such as a rejected certificate, fails at once.
      ASSERT_EQ(SSL_get_error(ssl, result), SSL_ERROR_WANT_READ);
    }
  }
  EXPECT_EQ(result, 1) << "the handshake did not complete";
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
}

}  // namespace
}  // namespace lumatrace::testing
