// Requests larger than a listener reads, against every listener of the real
// binary: each is refused on its own connection, and the server goes on
// serving its operators and the vehicles already connected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "device/messages.h"
#include "monitored_server.h"

namespace lumatrace::testing {
namespace {

using std::chrono::milliseconds;

// One request over a fresh connection, plain or mutual TLS, written in
// pieces so that a peer that closes part-way is seen, then the answer until
// the peer closes or two seconds pass without a byte. Returns the status of
// the answer, 0 when none came.
class RawClient {
 public:
  RawClient(uint16_t port, const MonitoredServer* tlsServer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    if (tlsServer == nullptr) {
      ok_ = true;
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    const auto& pki = tlsServer->pki;
    SSL_CTX_use_certificate_file(ctx_, pki.vehicleCert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, pki.vehicleKey.c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  int Exchange(const std::string& request) {
    constexpr size_t kPiece = 16 * 1024;
    for (size_t at = 0; at < request.size(); at += kPiece) {
      const size_t n = std::min(kPiece, request.size() - at);
      if (!write(request.data() + at, n)) break;
    }
    std::string answer;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(answer.c_str() + 9);
  }

 private:
  bool write(const char* data, size_t n) {
    if (ssl_) return SSL_write(ssl_, data, static_cast<int>(n)) == static_cast<int>(n);
    return ::send(fd_, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  ssize_t read(char* buf, size_t n) {
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

struct Listener {
  std::string name;
  uint16_t port;
  bool tls;
  std::string target;
};

std::string request(const Listener& l, const std::string& target, const std::string& headers) {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (l.tls) {
    r += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  }
  return r + headers + "\r\n";
}

std::string manyHeaders(size_t bytes) {
  std::string h;
  for (int i = 0; h.size() < bytes; ++i) h += "X-Part-" + std::to_string(i) + ": 0123456789\r\n";
  return h;
}

std::string envelope(const std::string& txid, const std::string& topic) {
  clients::device::EnvelopeFields f;
  f.vin = MonitoredServer::kVin;
  f.txid = txid;
  f.topic = topic;
  auto payload = clients::device::SamplePayload(topic, MonitoredServer::kVin, 1700000000);
  EXPECT_TRUE(payload.ok());
  return clients::device::BuildStreamEnvelope(f, payload.value);
}

TEST(RequestLimits, OversizedRequestsAreRefusedAndEverythingElseGoesOn) {
  // An SSL_write to a peer that has closed raises SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const uint16_t statusPort = FreeLoopbackPort();
  const uint16_t metricsPort = FreeLoopbackPort();
  const uint16_t profilerPort = FreeLoopbackPort();
  MonitoredServer server(
      {{"status_port", statusPort},
       {"monitoring",
        {{"prometheus_metrics_port", metricsPort}, {"profiler_port", profilerPort}}}});
  ASSERT_TRUE(server.StartListening()) << server.Log();
  ASSERT_TRUE(WaitFor([&] { return CanConnect("127.0.0.1", profilerPort); }, milliseconds(5000)));

  // Connected before the probes, and served after each of them.
  clients::device::SyncClient vehicle;
  ASSERT_FALSE(vehicle.Connect(server.Vehicle()));

  const Listener listeners[] = {
      {"vehicle", server.port, true, "/"},
      {"status", statusPort, false, "/status"},
      {"metrics", metricsPort, false, "/metrics"},
      {"profiler", profilerPort, false, "/debug/pprof/cmdline"},
  };
  struct Shape {
    std::string name;
    std::string target;  // empty: the listener's own
    std::string headers;
    bool mayCloseUnanswered;
  };
  const Shape shapes[] = {
      {"a 64 KiB header value", "", "X-Big: " + std::string(64 * 1024, 'v') + "\r\n", false},
      {"a header block over the limit", "", manyHeaders(40 * 1024), false},
      {"a request line over the limit", "/" + std::string(40 * 1024, 't'), "", false},
      // Past what the server drains before it closes: the refusal may be
      // lost in the reset.
      {"a 1 MiB header value", "", "X-Big: " + std::string(1 << 20, 'v') + "\r\n", true},
  };
  int sent = 0;
  for (const auto& l : listeners) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(l.name + ": " + shape.name);
      RawClient client(l.port, l.tls ? &server : nullptr);
      ASSERT_TRUE(client.ok());
      const int status = client.Exchange(
          request(l, shape.target.empty() ? l.target : shape.target, shape.headers));
      if (!(shape.mayCloseUnanswered && status == 0)) {
        EXPECT_EQ(status, 431);
      }
      ASSERT_TRUE(server.process->Running()) << server.Log();

      auto ok = HttpRequest("127.0.0.1", statusPort, "GET", "/status");
      ASSERT_TRUE(ok.has_value());
      EXPECT_EQ(ok->status, 200);
      const std::string txid = "tx-" + std::to_string(++sent);
      ASSERT_FALSE(vehicle.SendBinary(envelope(txid, "V")));
      auto ack = vehicle.Receive(milliseconds(5000));
      ASSERT_TRUE(ack.ok()) << ack.err.message();
    }
  }
  EXPECT_TRUE(server.WaitForLog("http: bad request from 127.0.0.1:")) << server.Log();

  // The vehicle listener's limit still takes a device's upgrade request
  // with a generous header.
  RawClient device(server.port, &server);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device.Exchange(request(listeners[0], "/", manyHeaders(12 * 1024))), 101);
}

}  // namespace
}  // namespace lumatrace::testing
