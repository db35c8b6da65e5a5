/*
 * Runs real redis-server processes for tests, alone or joined into a cluster, and talks to them
 * over blocking loopback sockets with the project's own RESP encoder and parser. Constructing a
 * server or a cluster returns only once it answers, and throws otherwise, so a test can send
 * commands straight away. Commands and the subscriber share one send helper and one bounded read
 * helper, and the unread bytes live in a buffer that belongs to the connection. The cluster is
 * built from ordinary servers and uses their command call to check state and find slot owners.
 */
#include "redis_server_helper.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "support/certs.h"
#include "support/process.h"

namespace lumatrace::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using datastore::redis::Parser;
using datastore::redis::Reply;

namespace {

// Reads one whole reply from a blocking socket, polling so that the wait is
// bounded.
std::optional<Reply> readOne(tcp::socket& socket, std::string& buffer,
                             std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a reply that trickles in over many reads cannot stretch the
  // total wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Parser parser;
  for (;;) {
    Reply reply;
    size_t consumed = 0;
    // Parsing starts again from the front of the buffer after each read, so a partial reply has to
    // stay in the buffer untouched.
    auto status = parser.Parse(buffer, reply, consumed);
    if (status == Parser::Status::kDone) {
      // Only this reply's bytes go. One read may bring several replies, and the rest must wait in
      // the same buffer for the next call.
      buffer.erase(0, consumed);
      return reply;
    }
    if (status == Parser::Status::kError) return std::nullopt;
    // The cast drops fractions, so 0.6 ms left becomes 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    // Zero means the time ran out and a negative result means poll failed; callers see both as no
    // reply.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    boost::system::error_code ec;
    // Data or a close is pending after poll, so this returns at once with whatever is there. A
    // closed connection arrives as an error code.
    size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) return std::nullopt;
    buffer.append(chunk, n);
  }
}

void sendCommand(tcp::socket& socket, const std::vector<std::string>& args) {
  // The views point into args, which outlives the write below.
  std::vector<std::string_view> views(args.begin(), args.end());
  std::string out;
  datastore::redis::AppendCommand(out, views);
  asio::write(socket, asio::buffer(out));
}

}  // namespace

// The order of the members matters: port_ is set before plainPort_, which copies it when there is
// no TLS, so both then name one listener.
RedisServer::RedisServer(std::vector<std::string> args, bool tls)
    : port_(FreeLoopbackPort()),
      plainPort_(tls ? FreeLoopbackPort() : port_),
      tls_(tls),
      args_(std::move(args)) {
  Start();
}

RedisServer::~RedisServer() { Stop(); }

// Uses the same ports, directory and arguments on every call. Call Stop before calling it again,
// because the new process is created before the old one is released and both would want the same
// ports.
void RedisServer::Start() {
  std::vector<std::string> argv = {"/usr/bin/redis-server",
                                   "--bind",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(plainPort_),
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_.path().string(),
                                   "--protected-mode",
                                   "no"};
  if (tls_) {
    argv.push_back("--tls-port");
    argv.push_back(std::to_string(port_));
  }
  argv.insert(argv.end(), args_.begin(), args_.end());
  // Each start writes to its own files, stdout1 and stderr1, then stdout2 and stderr2, so the
  // error below quotes only the run that failed.
  ++starts_;
  process_ = std::make_unique<Process>(argv, std::vector<std::string>{},
                                       dir_ / ("stdout" + std::to_string(starts_)),
                                       dir_ / ("stderr" + std::to_string(starts_)));
  // The wait also ends when the process dies, so a bad argument fails at once instead of after ten
  // seconds. That is why Running is checked again afterwards.
  bool up = WaitFor(
      [&] {
        return !process_->Running() ||
               (CanConnectLoopback(port_) && CanConnectLoopback(plainPort_));
      },
      std::chrono::seconds(10));
  if (!up || !process_->Running()) {
    throw std::runtime_error(
        "redis-server did not start: " + ReadFile(dir_ / ("stdout" + std::to_string(starts_))) +
        ReadFile(dir_ / ("stderr" + std::to_string(starts_))));
  }
}

// Ports, arguments and directory are kept for a later Start. Stopping twice does nothing more.
void RedisServer::Stop() { process_.reset(); }

// Sends a command only after the previous one was answered. An error reply counts as an answer and
// does not throw; an empty list returns a default Reply.
Reply RedisServer::Commands(const std::vector<std::vector<std::string>>& commands) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), plainPort_});
  std::string buffer;
  Reply last;
  for (const auto& args : commands) {
    sendCommand(socket, args);
    auto reply = readOne(socket, buffer, std::chrono::seconds(5));
    if (!reply) throw std::runtime_error("redis-server did not answer " + args[0]);
    last = std::move(*reply);
  }
  return last;
}

RedisCluster::RedisCluster(int masters) {
  std::vector<std::string> create = {"/usr/bin/redis-cli", "--cluster", "create"};
  for (int i = 0; i < masters; ++i) {
    // Every node can use the same config file name because each server runs in its own directory.
    nodes.push_back(std::make_unique<RedisServer>(
        std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                                 "--cluster-node-timeout", "3000",
                                 // The bus port is otherwise the client port + 10000, which a free
                                 // port picked high may not allow.
                                 "--cluster-port", std::to_string(FreeLoopbackPort())}));
    create.push_back(nodes.back()->addr());
  }
  // Answers the confirmation prompt, which would otherwise wait for input.
  create.push_back("--cluster-yes");
  Process cli(create, {}, nodes[0]->dir() / "create.out", nodes[0]->dir() / "create.err");
  auto status = cli.WaitExit(std::chrono::seconds(20));
  if (!status || *status != 0) {
    throw std::runtime_error("redis-cli --cluster create failed: " +
                             ReadFile(nodes[0]->dir() / "create.out"));
  }
  // Nodes learn the slot layout from each other at their own pace, so every one of them is asked,
  // not just the first.
  bool ok = WaitFor(
      [&] {
        for (auto& n : nodes) {
          auto info = n->Command({"CLUSTER", "INFO"});
          if (info.str.find("cluster_state:ok") == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(20));
  if (!ok) throw std::runtime_error("the cluster did not reach state ok");
}

size_t RedisCluster::Owner(uint16_t slot) {
  auto slots = nodes[0]->Command({"CLUSTER", "SLOTS"});
  for (const auto& range : slots.elements) {
    if (range.elements.size() < 3) continue;
    // Both ends of a range are inclusive: with 0 to 5460, slot 5460 matches and 5461 moves on to
    // the next range.
    if (slot < range.elements[0].integer || slot > range.elements[1].integer) continue;
    // The third element describes the master as host, port and ID. All nodes share one host, so
    // the port alone identifies them.
    auto port = std::to_string(range.elements[2].elements[1].integer);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (std::to_string(nodes[i]->port()) == port) return i;
    }
  }
  throw std::runtime_error("no owner for slot " + std::to_string(slot));
}

std::string RedisCluster::NodeID(size_t index) {
  return nodes[index]->Command({"CLUSTER", "MYID"}).str;
}

TLSFiles MakeTLSFiles(const std::filesystem::path& dir) {
  auto ca = MakeRootCA("Test Cache CA");
  auto other = MakeRootCA("Unrelated CA");
  auto server = MakeServerCert("localhost", ca, {"localhost"}, {"127.0.0.1"});
  auto client = MakeLeaf("ingest-client", ca, {}, {"clientAuth"});
  // The values follow the field order of TLSFiles. Reordering the struct would silently swap
  // paths, as all of them are strings.
  TLSFiles f{(dir / "ca.pem").string(),     (dir / "server.pem").string(),
             (dir / "server.key").string(), (dir / "client.pem").string(),
             (dir / "client.key").string(), (dir / "other-ca.pem").string()};
  WriteCertPem(f.ca, ca.get());
  WriteCertPem(f.otherCA, other.get());
  WriteCertPem(f.serverCert, server.get());
  WriteKeyPem(f.serverKey, server.key.get());
  WriteCertPem(f.clientCert, client.get());
  WriteKeyPem(f.clientKey, client.key.get());
  return f;
}

// Waits for the server's answer before returning, so that a test can publish right after
// construction without racing the subscription.
Subscriber::Subscriber(uint16_t port) : socket_(io_) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  sendCommand(socket_, {"PSUBSCRIBE", "*"});
  auto confirmed = readReply(std::chrono::seconds(5));
  if (!confirmed) throw std::runtime_error("PSUBSCRIBE was not confirmed");
}

std::optional<Reply> Subscriber::readReply(std::chrono::milliseconds timeout) {
  return readOne(socket_, buffer_, timeout);
}

std::optional<std::pair<std::string, std::string>> Subscriber::Next(
    std::chrono::milliseconds timeout) {
  // pmessage, pattern, channel, message
  auto reply = readReply(timeout);
  // A pushed pattern message has four elements, while a subscription confirmation has three. Any
  // other shape gives the same empty result as a timeout.
  if (!reply || reply->elements.size() != 4) return std::nullopt;
  return std::pair{reply->elements[2].str, reply->elements[3].str};
}

}  // namespace lumatrace::testing
