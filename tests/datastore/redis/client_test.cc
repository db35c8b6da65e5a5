#include "datastore/redis/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "app/tls.h"
#include "datastore/redis/producer.h"
#include "redis_server_helper.h"
#include "support/log_capture.h"

namespace lumatrace::datastore::redis {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(RedisKeySlot, HashTagsAndKnownSlots) {
  struct Case {
    std::string key;
    uint16_t slot;
  };
  // CRC16-XMODEM("123456789") is 0x31C3.
  const std::vector<Case> cases = {
      {"123456789", 0x31C3},
      {"foo", 12182},
      {"{foo}.suffix", 12182},
      {"prefix{foo}", 12182},
      {"a{foo}b{bar}", 12182},  // the first tag only
      // An empty tag is no tag, and neither is an unclosed brace: the whole
      // key is hashed (CRC16-XMODEM("{}foo") is 0x251C, of "{foo" 0xF3FC).
      {"{}foo", 0x251C},
      {"{foo", 0xF3FC % 16384},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
  }
  // The vehicle's subscriber set and channel share the VIN's slot.
  EXPECT_EQ(KeySlot("subs_tel_V_{VIN1}"), KeySlot("tel_V_{VIN1}"));
  EXPECT_EQ(KeySlot("subs_tel_V_{VIN1}"), KeySlot("VIN1"));
}

TEST(RedisEndpoint, AddressForms) {
  struct Case {
    std::string in, host, port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7000", "127.0.0.1", "7000"},
      {"cachehost", "cachehost", "6379"},
      {"rediss://cachehost:6380", "cachehost", "6380"},
      {"redis://user:pw@cache.internal:6379/0", "cache.internal", "6379"},
      {"[::1]:7001", "::1", "7001"},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.in);
    ASSERT_TRUE(ep.ok()) << c.in;
    EXPECT_EQ(ep.value.host, c.host) << c.in;
    EXPECT_EQ(ep.value.port, c.port) << c.in;
  }
  EXPECT_FALSE(ParseEndpoint(":6379").ok());
  EXPECT_FALSE(ParseEndpoint("[::1").ok());
}

// A peer that answers every command with the same bytes.
class FakeServer {
 public:
  explicit FakeServer(std::string answer)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), answer_(std::move(answer)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run_for(20s); });
  }
  ~FakeServer() {
    io_.stop();
    thread_.join();
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      boost::system::error_code ec;
      co_await socket.async_read_some(asio::buffer(buf_),
                                      asio::redirect_error(asio::use_awaitable, ec));
      co_await asio::async_write(socket, asio::buffer(answer_),
                                 asio::redirect_error(asio::use_awaitable, ec));
      open_.push_back(std::move(socket));
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string answer_;
  std::array<char, 256> buf_{};
  std::vector<tcp::socket> open_;
  std::thread thread_;
};

TEST(RedisClient, AMalformedOrOversizedReplyClosesTheConnectionWithAnErrorLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown type", "?what\r\n"},
      {"oversized bulk", "$9999999999999\r\n"},
      {"nesting too deep",
       [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "*1\r\n";
         return s + ":1\r\n";
       }()},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    testing::LogCapture log(testing::LogCapture::Layout::kJSON);
    FakeServer server(answer);
    ClientOptions options;
    options.Addrs = {server.addr()};
    auto client = Client::Create(options, log.logger());
    ASSERT_TRUE(client.ok());
    auto r = client.value->ExecuteBlocking({"PING"}, 3s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err.message().starts_with("redis " + server.addr())) << r.err.message();
    ASSERT_TRUE(log.WaitFor("redis_connection_error"));
    EXPECT_EQ(log.With("redis_connection_error")[0].str("addr"), server.addr());
  }
}

// The lines of CLIENT LIST, the asking connection's included, once they
// settle at `want` (closed connections leave the list a little later).
size_t connectionsOnceSettled(testing::RedisServer& server, size_t want) {
  size_t n = 0;
  for (int i = 0; i < 100; ++i) {
    auto clients = server.Command({"CLIENT", "LIST"});
    n = static_cast<size_t>(std::count(clients.str.begin(), clients.str.end(), '\n'));
    if (n == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return n;
}

// Runs `count` INCRs of `key` from coroutines on `io` until they are done.
int incrementOn(asio::io_context& io, Client& client, int count, const std::string& key,
                std::vector<int64_t>* got = nullptr) {
  int finished = 0, ok = 0;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await client.Execute(Cmd("INCR", key), 5s);
          if (r.ok()) {
            ++ok;
            if (got) (*got)[i] = r.value.integer;
          }
          // A context's connections keep it busy: stop it once all are in.
          if (++finished == count) io.stop();
        },
        asio::detached);
  }
  io.restart();
  io.run_for(10s);
  return ok;
}

// The same pipelining holds on the caller's own connection (a one-thread
// context) and on the client's thread (any other executor).
TEST(RedisClient, PipelinesManyCommandsOnOneConnectionInOrder) {
  for (bool oneThread : {true, false}) {
    SCOPED_TRACE(oneThread ? "one-thread context" : "client thread");
    testing::RedisServer server;
    ClientOptions options;
    options.Addrs = {server.addr()};
    options.PoolSize = 1;
    auto client = Client::Create(options, nullptr);
    ASSERT_TRUE(client.ok());
    auto io =
        oneThread ? std::make_unique<asio::io_context>(1) : std::make_unique<asio::io_context>();
    constexpr int kCommands = 2000;
    std::vector<int64_t> got(kCommands, -1);
    ASSERT_EQ(incrementOn(*io, *client.value, kCommands, "counter", &got), kCommands);
    // Every command got its own reply: the replies are the numbers 1..N once
    // each, and the server saw one client.
    std::vector<int64_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < kCommands; ++i) EXPECT_EQ(sorted[i], i + 1);
    EXPECT_EQ(connectionsOnceSettled(server, 2), 2u) << "one pooled connection and the one asking";
  }
}

// Three one-thread contexts driven from three threads at once, pool size 2:
// two get connections of their own, the third shares the client's. Then
// both ends of the lifetime: a context destroyed while the client lives
// takes its connection with it, and a client destroyed while a context lives
// (not running) leaves the context to close the rest.
TEST(RedisClient, OneThreadContextsGetTheirOwnConnectionsUpToThePoolSize) {
  testing::RedisServer server;
  ClientOptions options;
  options.Addrs = {server.addr()};
  options.PoolSize = 2;
  auto client = Client::Create(options, nullptr);
  ASSERT_TRUE(client.ok());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < 3; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  constexpr int kEach = 3000;
  std::vector<int> ok(contexts.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < contexts.size(); ++i) {
    threads.emplace_back(
        [&, i] { ok[i] = incrementOn(*contexts[i], *client.value, kEach, "shared"); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < contexts.size(); ++i) EXPECT_EQ(ok[i], kEach) << i;
  EXPECT_EQ(server.Command({"GET", "shared"}).str, std::to_string(3 * kEach));
  EXPECT_EQ(connectionsOnceSettled(server, 4), 4u) << "two own, the client's, the one asking";

  // Whichever context got a connection of its own, destroying all but one
  // leaves at most that one and the client's.
  contexts.erase(contexts.begin(), contexts.begin() + 2);
  EXPECT_LE(connectionsOnceSettled(server, 3), 3u);
  // A place freed by a destroyed context is taken again.
  asio::io_context again(1);
  EXPECT_EQ(incrementOn(again, *client.value, 10, "shared"), 10);

  client.value.reset();
  contexts.clear();
  EXPECT_EQ(connectionsOnceSettled(server, 2), 2u) << "only `again`'s and the one asking";
}

// Close reaches the connections of a context running on another thread;
// a context that no longer runs makes it miss its deadline, and closes its
// connections when it runs again. Commands after Close fail.
TEST(RedisClient, CloseClosesEveryContextsConnectionsByTheDeadline) {
  testing::RedisServer server;
  ClientOptions options;
  options.Addrs = {server.addr()};
  auto client = Client::Create(options, nullptr);
  ASSERT_TRUE(client.ok());
  asio::io_context running(1), parked(1), caller;
  ASSERT_EQ(incrementOn(running, *client.value, 5, "k"), 5);
  ASSERT_EQ(incrementOn(parked, *client.value, 5, "k"), 5);
  EXPECT_EQ(connectionsOnceSettled(server, 3), 3u);
  auto guard = asio::make_work_guard(running);
  running.restart();
  std::thread runner([&] { running.run(); });

  Error closed;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        closed = co_await client.value->Close(std::chrono::steady_clock::now() + 300ms);
      },
      asio::detached);
  caller.run();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(closed.message(), "redis client did not close by the deadline");
  EXPECT_LT(took, 1s);
  EXPECT_EQ(connectionsOnceSettled(server, 2), 2u) << "the running context's is closed";

  // The parked context closes its connection once it runs.
  parked.restart();
  parked.run_for(200ms);
  EXPECT_EQ(connectionsOnceSettled(server, 1), 1u);

  Result<Reply> after{{}, Error("not run")};
  asio::co_spawn(
      running,
      [&]() -> asio::awaitable<void> { after = co_await client.value->Execute(Cmd("PING"), 1s); },
      asio::detached);
  guard.reset();
  runner.join();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.err.message(), "redis client closed");
  EXPECT_EQ(connectionsOnceSettled(server, 1), 1u) << "no connection was opened again";
}

// A TLS server that requires client certificates.
class RedisTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    files = testing::MakeTLSFiles(certs.path());
    server = std::make_unique<testing::RedisServer>(
        std::vector<std::string>{"--tls-cert-file", files.serverCert, "--tls-key-file",
                                 files.serverKey, "--tls-ca-cert-file", files.ca,
                                 "--tls-auth-clients", "yes"},
        true);
  }

  ClientOptions options(const std::string& ca, bool clientCert, const std::string& name = "") {
    auto tls = app::ClientTLSConfig(
        config::TLS{ca, clientCert ? files.clientCert : "", clientCert ? files.clientKey : ""});
    EXPECT_TRUE(tls.ok()) << tls.err.message();
    ClientOptions o;
    o.Addrs = {"localhost:" + std::to_string(server->port())};
    o.TLS = tls.value;
    o.TLS->server_name = name;
    return o;
  }

  Error connectError(const ClientOptions& o) {
    auto p = NewProducer({o, 0ns, true, "", "tel"}, nullptr,
                         ProducerDeps{"redis", nullptr, nullptr, nullptr, {}});
    if (!p.ok()) return p.err;
    return p.value->Connect();
  }

  testing::TempDir certs;
  testing::TLSFiles files;
  std::unique_ptr<testing::RedisServer> server;
};

TEST_F(RedisTLS, ConnectsWithAClientCertificateAndPublishes) {
  auto client = Client::Create(options(files.ca, true), nullptr);
  ASSERT_TRUE(client.ok());
  auto r = client.value->ExecuteBlocking({"PUBLISH", "tel_V_{VIN1}", "x"}, 5s);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.type, Reply::Type::kInteger);
  // An address is checked against the certificate's IP entries.
  auto byIP = options(files.ca, true, "127.0.0.1");
  EXPECT_TRUE(connectError(byIP).ok()) << connectError(byIP).message();
}

TEST_F(RedisTLS, StartUpStopsWithTheCause) {
  struct Case {
    std::string name;
    ClientOptions options;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"untrusted server certificate", options(files.otherCA, true), "certificate verify failed"},
      {"name mismatch", options(files.ca, true, "cache.example"), "hostname mismatch"},
      {"no client certificate", options(files.ca, false), "redis localhost:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = connectError(c.options);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.message().starts_with("redis_connect_error ")) << err.message();
    EXPECT_NE(err.message().find(c.cause), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace lumatrace::datastore::redis
