// The server binary started with operator listeners configured, and a small
// blocking HTTP client with bounded waits to talk to them.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/server_binary.h"

namespace lumatrace::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request over a fresh connection to ip:port; none when the connection
// is refused or no full answer comes within `timeout`.
std::optional<HttpReply> HttpRequest(const std::string& ip, uint16_t port,
                                     const std::string& method, const std::string& target,
                                     const std::vector<std::string>& headers = {},
                                     const std::string& body = "",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

bool CanConnect(const std::string& ip, uint16_t port);

// A listening TCP socket on 127.0.0.1 that keeps a port taken while it lives.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The server binary with the logging back-end for "V" records, plus what
// the test adds to the configuration.
class MonitoredServer : public ServerBinary {
 public:
  explicit MonitoredServer(const boost::json::object& extra) {
    for (const auto& [key, value] : extra) config[key] = value;
  }
  static constexpr const char* kVin = TestPKI::kVin;
};

// One vehicle connects, sends a sample record of `recordType`, reads its
// acknowledgement and leaves.
void SendOneRecord(const MonitoredServer& server, const std::string& recordType = "V");

}  // namespace lumatrace::testing
