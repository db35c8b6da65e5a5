// The HTTP layer's connection-level guarantees: a fault ends only its
// connection, requests over the limits are refused by name, handshake
// failures are logged through the suppressible logger, handlers get the
// verified chain, and TLS 1.2 is held to ephemeral-ECDH AEAD suites.
#include "server/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/certs.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/process.h"

// Exported (the test binary exports its functions), so that a trace names it.
namespace lumatrace::server::fault_site {
[[gnu::noinline]] void ThrowFromDeepInside() { throw std::runtime_error("deep"); }
}  // namespace lumatrace::server::fault_site

namespace lumatrace::server {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::LogCapture;
using testing::TempDir;

std::shared_ptr<logger::Logger> newLogger() {
  auto l = logger::Logger::NewStructuredLogger("lumatrace", {}, nullptr);
  EXPECT_TRUE(l.ok()) << l.err.message();
  return l.value;
}

struct LoopbackServer {
  explicit LoopbackServer(http::Handler h)
      : pool(1), server("127.0.0.1:0", std::move(h), &pool, io.get_executor()) {
    EXPECT_FALSE(server.Listen());
    port = server.Port();
  }
  void Run(std::shared_ptr<asio::ssl::context> tls = nullptr) {
    asio::co_spawn(io, tls ? server.ServeTLS(tls) : server.Serve(),
                   [](std::exception_ptr, Error) {});
    thread = std::thread([this] { io.run(); });
  }
  ~LoopbackServer() {
    server.Close();
    thread.join();
  }
  asio::io_context io;
  http::IoPool pool;
  http::Server server;
  uint16_t port = 0;
  std::thread thread;
};

int connectTo(uint16_t port) {
  int fd = testing::ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string exchange(uint16_t port, const std::string& request) {
  int fd = connectTo(port);
  send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

asio::awaitable<void> answer(http::ResponseWriter& w, const http::Request& r) {
  if (r.Path == "/boom") throw std::runtime_error("boom");
  if (r.Path == "/deep") fault_site::ThrowFromDeepInside();
  w.Write("fine");
  co_return;
}

TEST(HttpServer, AFaultEndsOnlyItsConnection) {
  LogCapture log;
  logger::textlog::SetOutput(newLogger());
  LoopbackServer s(answer);
  s.Run();
  EXPECT_EQ(exchange(s.port, "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_TRUE(log.WaitForText("http: panic serving 127.0.0.1:"));
  EXPECT_TRUE(log.Has(": boom"));
  // The trace is the thrower's stack, not the catcher's: the function that
  // threw is on it although it was unwound before the catch.
  EXPECT_EQ(exchange(s.port, "GET /deep HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_TRUE(log.WaitForText(": deep"));
  EXPECT_TRUE(log.Has("deep\\n#0 lumatrace::server::fault_site::ThrowFromDeepInside() ("))
      << log.Text();
  std::string ok = exchange(s.port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(ok.find("fine"), std::string::npos);
  EXPECT_NE(exchange(s.port, "BAD\r\n\r\n").find("400 Bad Request"), std::string::npos);
}

// What escapes a connection's task anywhere, not only in the handler, ends
// that connection alone and is logged like a handler's fault.
TEST(HttpServer, AFaultBeforeTheHandlerEndsOnlyItsConnection) {
  LogCapture log;
  logger::textlog::SetOutput(newLogger());
  auto calls = std::make_shared<std::atomic<int>>(0);
  LoopbackServer s(answer);
  s.server.SetAcceptHook([calls](asio::ip::tcp::socket&,
                                 std::string peer) -> asio::awaitable<std::optional<std::string>> {
    if (calls->fetch_add(1) == 0) throw std::runtime_error("hook fault");
    co_return peer;
  });
  s.Run();
  EXPECT_EQ(exchange(s.port, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_TRUE(log.WaitForText("http: panic serving 127.0.0.1:")) << log.Text();
  EXPECT_TRUE(log.Has(": hook fault"));
  std::string ok = exchange(s.port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("fine"), std::string::npos) << ok;
}

// A request over a limit is refused with the status that names it, and the
// connection's next requests (on new connections) are served.
TEST(HttpServer, RequestsOverTheLimitsAreRefusedByName) {
  LogCapture log;
  logger::textlog::SetOutput(newLogger());
  LoopbackServer s(answer);
  s.server.SetRequestLimits({.header = 1024, .body = 64});
  s.Run();
  const std::string line = "POST /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"long value", line + "X-A: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many headers",
       line +
           [] {
             std::string h;
             for (int i = 0; i < 60; ++i) h += "X-" + std::to_string(i) + ": abcdefghijklmnop\r\n";
             return h;
           }() +
           "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long target", "GET /" + std::string(4000, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"value the parser cannot store", line + "X-A: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body", line + "Content-Length: 65\r\n\r\n" + std::string(65, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"within the limits", line + "Content-Length: 64\r\n\r\n" + std::string(64, 'b'),
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = exchange(s.port, c.request);
    EXPECT_EQ(reply.substr(0, c.status.size()), c.status) << reply.substr(0, 200);
  }
  EXPECT_TRUE(log.Has("http: bad request from 127.0.0.1:")) << log.Text();
  // A limit the parser's header store cannot hold is lowered to one it can.
  s.server.SetRequestLimits({.header = 1 << 20});
  EXPECT_EQ(s.server.Limits().header, http::kMaxHeaderLimit);
}

TEST(HttpServer, HeadAnnouncesTheLengthOfTheGetAnswer) {
  LoopbackServer s(answer);
  s.Run();
  std::string head = exchange(s.port, "HEAD /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 4\r\n"), std::string::npos) << head;
  ASSERT_GE(head.size(), 4u);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "a HEAD answer has no body";
}

TEST(HttpServer, HandshakeFailuresGoThroughTheSuppressibleTextLogger) {
  TempDir dir;
  auto root = testing::MakeRootCA("Test Root");
  auto cert = testing::MakeServerCert("localhost", root);
  testing::WriteCertPem(dir / "s.pem", cert.get());
  testing::WriteKeyPem(dir / "s.key", cert.key.get());
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  ASSERT_FALSE(http::PrepareServerContext(*tls, dir / "s.pem", dir / "s.key"));

  LogCapture log;
  auto plain = newLogger();
  setenv("SUPPRESS_TLS_HANDSHAKE_ERROR_LOGGING", "true", 1);
  auto quiet = newLogger();
  unsetenv("SUPPRESS_TLS_HANDSHAKE_ERROR_LOGGING");

  LoopbackServer s(answer);
  s.Run(tls);
  logger::textlog::SetOutput(quiet);
  exchange(s.port, "GET / HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(log.Has("TLS handshake error"));

  logger::textlog::SetOutput(plain);
  exchange(s.port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(log.WaitForText("http: TLS handshake error from 127.0.0.1:"));
}

// The subject names of the verified chain a handler is given, leaf first.
asio::awaitable<void> chainNames(http::ResponseWriter& w, const http::Request& r) {
  std::string names;
  if (r.TLS) {
    for (const auto& c : r.TLS->VerifiedChain) {
      char cn[128] = "";
      X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, cn, sizeof cn);
      names += std::string(cn) + ";";
    }
  }
  w.Write(names);
  co_return;
}

// One request over mutual TLS from a device sending `sent` after its own
// certificate; the answer's body.
std::string askOverTLS(uint16_t port, const testing::CertAndKey& device,
                       const std::vector<const testing::CertAndKey*>& sent) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_use_certificate(ctx, device.get());
  SSL_CTX_use_PrivateKey(ctx, device.key.get());
  for (const auto* c : sent) SSL_CTX_add1_chain_cert(ctx, c->get());
  int fd = connectTo(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) == 1) {
    const std::string req = "GET /chain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  const size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "no answer: " + out : out.substr(body + 4);
}

// The certificates a device sends are given back once the handshake is
// over; what the verified chain was built from must outlive that, whether
// the chain took the sent issuer (trust in the root only) or the store's
// own copy of it.
TEST(HttpServer, HandlersGetTheVerifiedChainWhateverTheDeviceSent) {
  TempDir dir;
  auto root = testing::MakeRootCA("Test Root");
  auto issuing = testing::MakeIntermediateCA("Test Issuing CA", root);
  auto device = testing::MakeLeaf("DEVICE0001", issuing);
  auto cert = testing::MakeServerCert("localhost", root);
  testing::WriteCertPem(dir / "s.pem", cert.get());
  testing::WriteKeyPem(dir / "s.key", cert.key.get());

  struct Case {
    const char* name;
    std::vector<const testing::CertAndKey*> trusted, sent;
    std::string chain;
  };
  const Case cases[] = {
      {"root trusted, issuer sent", {&root}, {&issuing}, "DEVICE0001;Test Issuing CA;Test Root;"},
      {"root trusted, issuer and root sent",
       {&root},
       {&issuing, &root},
       "DEVICE0001;Test Issuing CA;Test Root;"},
      {"issuer trusted, whole chain sent",
       {&issuing, &root},
       {&issuing, &root},
       "DEVICE0001;Test Issuing CA;"},
      {"issuer trusted, nothing sent", {&issuing}, {}, "DEVICE0001;Test Issuing CA;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    X509_STORE* store = SSL_CTX_get_cert_store(tls->native_handle());
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    for (const auto* t : c.trusted) X509_STORE_add_cert(store, t->get());
    ASSERT_FALSE(http::PrepareServerContext(*tls, dir / "s.pem", dir / "s.key"));
    LoopbackServer s(chainNames);
    s.Run(tls);
    // Twice: the second connection finds nothing left over from the first.
    EXPECT_EQ(askOverTLS(s.port, device, c.sent), c.chain);
    EXPECT_EQ(askOverTLS(s.port, device, c.sent), c.chain);
  }
}

// Whether a client offering exactly one suite completes a handshake: the
// TLS 1.2 suite `cipher`, or with `tls13` any TLS 1.3 suite.
bool handshakes(uint16_t port, const char* cipher, bool tls13) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (tls13) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  } else {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // The client must really offer the suite, or a refusal proves nothing.
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, cipher), 1) << cipher;
  }
  int fd = connectTo(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const bool ok = SSL_connect(ssl) == 1;
  if (ok && !tls13) {
    EXPECT_STREQ(SSL_get_cipher_name(ssl), cipher);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return ok;
}

// The listener's TLS 1.2 suites are ephemeral ECDH with AEAD only, whether
// its key is ECDSA or RSA: CBC suites and RSA key exchange are refused even
// when they are all a client offers.
TEST(HttpServer, TLS12OffersOnlyEphemeralAEADSuites) {
  TempDir dir;
  auto root = testing::MakeRootCA("Test Root");
  auto ecdsa = testing::MakeServerCert("localhost", root);
  // The same certificate over an RSA key, signed again by the root.
  auto rsa = testing::MakeServerCert("localhost", root);
  rsa.key.reset(EVP_RSA_gen(2048));
  ASSERT_TRUE(rsa.key);
  ASSERT_EQ(X509_set_pubkey(rsa.get(), rsa.key.get()), 1);
  ASSERT_GT(X509_sign(rsa.get(), root.key.get(), EVP_sha256()), 0);
  testing::WriteCertPem(dir / "ecdsa.pem", ecdsa.get());
  testing::WriteKeyPem(dir / "ecdsa.key", ecdsa.key.get());
  testing::WriteCertPem(dir / "rsa.pem", rsa.get());
  testing::WriteKeyPem(dir / "rsa.key", rsa.key.get());

  struct Case {
    const char* cipher;
    bool tls13, accepted;
  };
  struct Key {
    const char* name;
    std::vector<Case> cases;
  };
  const Key keys[] = {
      {"ecdsa",
       {
           {"ECDHE-ECDSA-AES128-SHA", false, false},
           {"ECDHE-ECDSA-AES256-SHA", false, false},
           {"ECDHE-ECDSA-AES128-SHA256", false, false},
           {"ECDHE-ECDSA-AES256-SHA384", false, false},
           {"ECDHE-ECDSA-AES128-GCM-SHA256", false, true},
           {"ECDHE-ECDSA-AES256-GCM-SHA384", false, true},
           {"ECDHE-ECDSA-CHACHA20-POLY1305", false, true},
           {"TLS 1.3", true, true},
       }},
      {"rsa",
       {
           {"AES128-SHA", false, false},
           {"AES256-SHA", false, false},
           {"AES128-SHA256", false, false},
           {"AES256-GCM-SHA384", false, false},
           {"ECDHE-RSA-AES128-SHA", false, false},
           {"ECDHE-RSA-AES256-SHA384", false, false},
           {"ECDHE-RSA-AES128-GCM-SHA256", false, true},
           {"ECDHE-RSA-AES256-GCM-SHA384", false, true},
           {"ECDHE-RSA-CHACHA20-POLY1305", false, true},
           {"TLS 1.3", true, true},
       }},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ASSERT_FALSE(http::PrepareServerContext(*tls, dir / (std::string(k.name) + ".pem"),
                                            dir / (std::string(k.name) + ".key")));
    LoopbackServer s(answer);
    s.Run(tls);
    for (const auto& c : k.cases) {
      EXPECT_EQ(handshakes(s.port, c.cipher, c.tls13), c.accepted) << c.cipher;
    }
  }
}

TEST(HttpServer, ListenErrors) {
  struct Case {
    std::string addr, error;
  };
  LoopbackServer taken(answer);
  const Case cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:99999", "invalid port"},
      {"127.0.0.1:" + std::to_string(taken.port), "bind: address already in use"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    http::Server server(c.addr, answer, nullptr, io.get_executor());
    Error err = server.Listen();
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.addr << ": " << err.message();
  }
  taken.Run();
}

}  // namespace
}  // namespace lumatrace::server
