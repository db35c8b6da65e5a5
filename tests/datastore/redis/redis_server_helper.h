// A real redis-server for the tests, on a free loopback port in a temporary
// directory, and a raw subscriber that sees what is published on it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datastore/redis/resp.h"
#include "support/process.h"

namespace lumatrace::testing {

class RedisServer {
 public:
  // `args` are added to the command line (e.g. "--requirepass", "pw").
  // With `tls`, port() is a TLS port (the arguments must name the
  // certificates) and Command uses a plain port of its own.
  explicit RedisServer(std::vector<std::string> args = {}, bool tls = false);
  ~RedisServer();

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Stopped by its PID; Start brings it back on the same port.
  void Stop();
  void Start();

  // One command over a plain connection, blocking, for setting up and
  // reading state; the reply, or fails the test.
  datastore::redis::Reply Command(const std::vector<std::string>& args) { return Commands({args}); }
  // Several on one connection (AUTH, SELECT, ...); the last one's reply.
  datastore::redis::Reply Commands(const std::vector<std::vector<std::string>>& commands);

 private:
  TempDir dir_;
  uint16_t port_;
  uint16_t plainPort_;
  bool tls_;
  std::vector<std::string> args_;
  std::unique_ptr<Process> process_;
  int starts_ = 0;
};

// Masters with every slot assigned, their cluster state "ok".
class RedisCluster {
 public:
  explicit RedisCluster(int masters = 3);
  std::vector<std::unique_ptr<RedisServer>> nodes;
  // The node holding `slot`, by index.
  size_t Owner(uint16_t slot);
  std::string NodeID(size_t index);
};

// Certificates for a TLS server: an authority, the server's certificate for
// localhost / 127.0.0.1, and a client certificate, written under `dir`.
struct TLSFiles {
  std::string ca, serverCert, serverKey, clientCert, clientKey;
  // A second authority that signed nothing the server presents.
  std::string otherCA;
};
TLSFiles MakeTLSFiles(const std::filesystem::path& dir);

// PSUBSCRIBEs to "*" on a plain connection and reads what arrives.
class Subscriber {
 public:
  explicit Subscriber(uint16_t port);
  // The next (channel, message), or none within `timeout`.
  std::optional<std::pair<std::string, std::string>> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::optional<datastore::redis::Reply> readReply(std::chrono::milliseconds timeout);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
};

}  // namespace lumatrace::testing
