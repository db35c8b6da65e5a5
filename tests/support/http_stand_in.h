// A loopback HTTP/1.1 listener whose answers the test chooses: a stand-in
// for the cloud's metadata, container-credential, token and data-stream
// endpoints. It keeps every request it was sent. Connections are kept
// alive; every read is bounded so that stopping never waits long.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumatrace::testing {

struct StandInRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  std::string Header(const std::string& lowerName) const;
};

struct StandInResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class HttpStandIn {
 public:
  using Handler = std::function<StandInResponse(const StandInRequest&)>;
  explicit HttpStandIn(Handler handler);
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  uint16_t port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StandInRequest> Requests() const;
  size_t Count() const;
  // Connections accepted so far.
  size_t Connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

}  // namespace lumatrace::testing
