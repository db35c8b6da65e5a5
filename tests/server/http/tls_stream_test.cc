// The TLS stream against clients of the stock Asio stream (its own OpenSSL
// state behind a BIO pair) and raw sockets: what each kind of peer gets
// from the handshake, how the stream ends, and that data arrives whole
// whatever the record and segment boundaries.
#include "server/http/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/http/server.h"
#include "support/certs.h"
#include "support/process.h"

namespace lumatrace::server::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using std::chrono::milliseconds;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A server CA, a device CA the server trusts and one it does not.
struct Pki {
  testing::CertAndKey serverRoot = testing::MakeRootCA("Test Server Root");
  testing::CertAndKey server = testing::MakeServerCert("localhost", serverRoot);
  testing::CertAndKey deviceRoot = testing::MakeRootCA("Test Device Root");
  testing::CertAndKey device = testing::MakeLeaf("device-0001", deviceRoot);
  testing::CertAndKey strangerRoot = testing::MakeRootCA("Stranger Root");
  testing::CertAndKey stranger = testing::MakeLeaf("device-0002", strangerRoot);
};

Pki& pki() {
  static Pki p;
  return p;
}

void usePair(ssl::context& ctx, const testing::CertAndKey& c) {
  std::string cert = testing::CertPem(c.get());
  std::string key = testing::KeyPem(c.key.get());
  ctx.use_certificate(asio::buffer(cert), ssl::context::pem);
  ctx.use_private_key(asio::buffer(key), ssl::context::pem);
}

void trust(ssl::context& ctx, const testing::CertAndKey& ca) {
  std::string pem = testing::CertPem(ca.get());
  ctx.add_certificate_authority(asio::buffer(pem));
}

// What the server side saw of one connection.
struct Outcome {
  std::string handshake;  // "ok", or the error's text
  boost::system::error_code handshakeError;
  std::string peer;  // subject of the verified leaf
  boost::system::error_code readEnd;
  size_t echoed = 0;
};

// Accepts connections on a loopback port with the stream under test and
// echoes what each sends, every chunk written back as two buffers (so that
// gathered writes are exercised), until the read ends; a peer's
// close_notify is answered with ours.
class EchoServer {
 public:
  EchoServer() : ctx_(ssl::context::tls_server), acceptor_(io_) {
    ctx_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    trust(ctx_, pki().deviceRoot);
    usePair(ctx_, pki().server);
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
    port = testing::FreeLoopbackPort();
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }

  // The next connection's outcome once it has ended.
  Outcome Next() {
    std::unique_lock lock(mu_);
    bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !done_.empty(); });
    EXPECT_TRUE(got) << "no connection ended";
    if (!got) return {};
    Outcome o = done_.front();
    done_.pop_front();
    return o;
  }

  uint16_t port = 0;

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    Outcome o;
    SocketTLSStream stream(std::move(socket), ctx_);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    o.handshakeError = hec;
    o.handshake = hec ? hec.message() : "ok";
    if (!hec) {
      if (X509* leaf = SSL_get0_peer_certificate(stream.native_handle())) {
        char name[256];
        X509_NAME_oneline(X509_get_subject_name(leaf), name, sizeof name);
        o.peer = name;
      }
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), kTuple);
        if (rec) {
          o.readEnd = rec;
          break;
        }
        std::array<asio::const_buffer, 2> reply{asio::buffer(buf.data(), 1),
                                                asio::buffer(buf.data() + 1, n - 1)};
        auto [wec, written] = co_await asio::async_write(stream, reply, kTuple);
        if (wec) {
          o.readEnd = wec;
          break;
        }
        o.echoed += written;
      }
      if (o.readEnd == asio::error::eof) co_await stream.async_shutdown(kTuple);
    }
    std::lock_guard lock(mu_);
    done_.push_back(o);
    cv_.notify_all();
  }

  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> done_;
};

// A client of the stock stream, with or without a certificate.
struct Client {
  explicit Client(const testing::CertAndKey* cert, int maxVersion = 0)
      : ctx(ssl::context::tls_client) {
    trust(ctx, pki().serverRoot);
    ctx.set_verify_mode(ssl::verify_peer);
    if (cert != nullptr) usePair(ctx, *cert);
    if (maxVersion != 0) {
      // An old client: the library would not even offer these otherwise.
      SSL_CTX_set_security_level(ctx.native_handle(), 0);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
    }
    // An SSL object takes the context's settings when it is made.
    holder = std::make_unique<ssl::stream<tcp::socket>>(io, ctx);
  }
  boost::system::error_code Connect(uint16_t port) {
    boost::system::error_code ec;
    stream().next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    stream().next_layer().set_option(tcp::no_delay(true));
    stream().handshake(ssl::stream_base::client, ec);
    return ec;
  }
  ssl::stream<tcp::socket>& stream() { return *holder; }
  asio::io_context io;
  ssl::context ctx;
  std::unique_ptr<ssl::stream<tcp::socket>> holder;
};

std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(TLSStream, HandshakeOutcomes) {
  struct Case {
    std::string name;
    const testing::CertAndKey* cert;
    int maxVersion;
    std::string serverSees;  // "ok" or a part of the handshake error
  };
  const Case cases[] = {
      {"good client", &pki().device, 0, "ok"},
      {"certificate of an untrusted authority", &pki().stranger, 0, "certificate verify failed"},
      {"no certificate", nullptr, 0, "peer did not return a certificate"},
      {"below the minimum version", &pki().device, TLS1_1_VERSION, "unsupported protocol"},
  };
  EchoServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.cert, c.maxVersion);
    auto ec = client.Connect(server.port);
    if (c.serverSees == "ok") {
      ASSERT_FALSE(ec) << ec.message();
      asio::write(client.stream(), asio::buffer(std::string("ping")));
      std::string back(4, '\0');
      asio::read(client.stream(), asio::buffer(back));
      EXPECT_EQ(back, "ping");
      client.stream().shutdown(ec);
      EXPECT_FALSE(ec) << "our close_notify answers the client's: " << ec.message();
    } else if (!ec) {
      // A TLS 1.3 client learns of a refused certificate only at its first
      // read, after its handshake has ended.
      std::string back(1, '\0');
      asio::read(client.stream(), asio::buffer(back), ec);
      EXPECT_TRUE(ec) << "the refused client is not served";
    }
    client.stream().next_layer().close();
    Outcome o = server.Next();
    EXPECT_NE(o.handshake.find(c.serverSees), std::string::npos) << o.handshake;
    if (c.serverSees == "ok") {
      EXPECT_NE(o.peer.find("CN=device-0001"), std::string::npos) << o.peer;
      EXPECT_EQ(o.readEnd, asio::error::eof) << "close_notify is the orderly end";
      EXPECT_EQ(o.echoed, 4u);
    }
  }
}

int rawConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(TLSStream, PeerEndingEarly) {
  EchoServer server;
  {
    SCOPED_TRACE("closing in the middle of the handshake");
    int fd = rawConnect(server.port);
    // The start of a ClientHello record that promises 512 bytes.
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03};
    ::send(fd, hello, sizeof hello, 0);
    ::close(fd);
    Outcome o = server.Next();
    EXPECT_EQ(o.handshakeError, ssl::error::stream_truncated) << o.handshake;
  }
  {
    SCOPED_TRACE("a record cut short");
    Client client(&pki().device);
    ASSERT_FALSE(client.Connect(server.port));
    // An application-data record header promising 64 bytes, and 10 of them.
    const unsigned char partial[15] = {0x17, 0x03, 0x03, 0x00, 0x40};
    asio::write(client.stream().next_layer(), asio::buffer(partial));
    // A FIN, not a close: closing with the server's post-handshake records
    // still unread would reset the connection instead.
    client.stream().next_layer().shutdown(tcp::socket::shutdown_send);
    Outcome o = server.Next();
    EXPECT_EQ(o.handshake, "ok");
    EXPECT_EQ(o.readEnd, ssl::error::stream_truncated) << o.readEnd.message();
  }
  {
    SCOPED_TRACE("the socket ending without close_notify");
    Client client(&pki().device);
    ASSERT_FALSE(client.Connect(server.port));
    asio::write(client.stream(), asio::buffer(std::string("abc")));
    std::string back(3, '\0');
    asio::read(client.stream(), asio::buffer(back));
    client.stream().next_layer().shutdown(tcp::socket::shutdown_send);
    Outcome o = server.Next();
    EXPECT_EQ(o.readEnd, ssl::error::stream_truncated) << o.readEnd.message();
    EXPECT_EQ(o.echoed, 3u);
  }
}

// Megabytes each way at once: the stream's read and write are both pending
// while the socket buffers are full.
TEST(TLSStream, LargeTransfersBothWaysAtOnce) {
  EchoServer server;
  Client client(&pki().device);
  ASSERT_FALSE(client.Connect(server.port));
  const std::string sent = randomBytes(3 << 20);
  std::string received(sent.size(), '\0');
  boost::system::error_code wec, rec;
  asio::async_write(client.stream(), asio::buffer(sent),
                    [&](boost::system::error_code ec, size_t) { wec = ec; });
  asio::async_read(client.stream(), asio::buffer(received),
                   [&](boost::system::error_code ec, size_t) { rec = ec; });
  client.io.run_for(std::chrono::seconds(30));
  ASSERT_FALSE(wec) << wec.message();
  ASSERT_FALSE(rec) << rec.message();
  EXPECT_TRUE(received == sent) << "the echo differs from what was sent";
  boost::system::error_code ec;
  client.stream().shutdown(ec);
  Outcome o = server.Next();
  EXPECT_EQ(o.echoed, sent.size());
}

// Forwards bytes between a client and the server a few at a time, so that
// the stream sees records split across many segments.
class DribbleRelay {
 public:
  explicit DribbleRelay(uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    port = testing::FreeLoopbackPort();
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(listener_, 1);
    accept_ = std::thread([this] {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int server = rawConnect(target_);
      for (int fd : {client, server}) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      fds_ = {client, server};
      pumps_.emplace_back([client, server] { pump(client, server); });
      pumps_.emplace_back([client, server] { pump(server, client); });
    });
  }
  ~DribbleRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accept_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  uint16_t port = 0;

 private:
  static void pump(int from, int to) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n; at += 3) {
        ::send(to, buf + at, std::min<ssize_t>(3, n - at), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    ::shutdown(to, SHUT_WR);
  }
  uint16_t target_;
  int listener_ = -1;
  std::vector<int> fds_;
  std::thread accept_;
  std::vector<std::thread> pumps_;
};

TEST(TLSStream, RecordsInPiecesAndPiecesOfRecords) {
  EchoServer server;
  DribbleRelay relay(server.port);
  Client client(&pki().device);
  ASSERT_FALSE(client.Connect(relay.port));
  // Forty one-byte records, then one record of 600 bytes, every one of them
  // reaching the server a few bytes at a time.
  std::string sent = randomBytes(640);
  for (size_t i = 0; i < 40; ++i) asio::write(client.stream(), asio::buffer(&sent[i], 1));
  asio::write(client.stream(), asio::buffer(sent.data() + 40, 600));
  std::string received(sent.size(), '\0');
  asio::read(client.stream(), asio::buffer(received));
  EXPECT_TRUE(received == sent);
  boost::system::error_code ec;
  client.stream().shutdown(ec);
  EXPECT_FALSE(ec) << ec.message();
  Outcome o = server.Next();
  EXPECT_EQ(o.handshake, "ok");
  EXPECT_EQ(o.readEnd, asio::error::eof);
  EXPECT_EQ(o.echoed, sent.size());
}

// Once its owner has closed the socket, the stream must not write to the
// descriptor number, which the next socket opened may already carry.
TEST(TLSStream, AClosedSocketIsNeverWrittenThroughItsOldDescriptor) {
  EchoServer server;
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  trust(ctx, pki().serverRoot);
  usePair(ctx, pki().device);
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port));
  SocketTLSStream stream(std::move(socket), ctx);
  boost::system::error_code hec;
  stream.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) { hec = ec; });
  io.run_for(std::chrono::seconds(5));
  io.restart();
  ASSERT_FALSE(hec) << hec.message();

  const int oldFd = stream.next_layer().native_handle();
  stream.next_layer().close();
  // Another connection takes the number that was just released.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_NE(pair[1], oldFd);
  if (pair[0] != oldFd) {
    ASSERT_EQ(::dup2(pair[0], oldFd), oldFd);
  }

  boost::system::error_code wec;
  size_t written = 99;
  std::string data = "must not leak";
  stream.async_write_some(asio::buffer(data), [&](boost::system::error_code ec, size_t n) {
    wec = ec;
    written = n;
  });
  io.run_for(milliseconds(500));
  EXPECT_TRUE(wec) << "a write on a closed stream fails";
  EXPECT_EQ(written, 0u);
  char leaked[64];
  EXPECT_LT(::recv(pair[1], leaked, sizeof leaked, MSG_DONTWAIT), 1)
      << "bytes reached the connection that reuses the descriptor";
  if (pair[0] != oldFd) ::close(oldFd);
  ::close(pair[0]);
  ::close(pair[1]);
  server.Next();
}

}  // namespace
}  // namespace lumatrace::server::http
