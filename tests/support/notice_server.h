// A stand-in for the error-tracking service on 127.0.0.1: records every
// request it receives and answers it, later, or never.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumatrace::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
  boost::json::value json;  // null when the body is not JSON
};

class NoticeServer {
 public:
  enum class Mode {
    kAnswer,  // answer `status` at once
    kDelay,   // answer `status` after `delay`
    kHold,    // read the request and never answer
  };

  // Plain HTTP, or HTTPS with `tls` (holding the server certificate).
  explicit NoticeServer(std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~NoticeServer();

  void SetMode(Mode mode, unsigned status = 201,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // "http://127.0.0.1:<port>" (https for a TLS server).
  std::string URL() const;

  // Waits until at least `n` requests arrived, or the timeout passed.
  std::vector<RecordedRequest> WaitFor(size_t n, std::chrono::milliseconds timeout);
  std::vector<RecordedRequest> Requests() const;
  size_t Connections() const;

  // Internal to the connection code.
  struct State;

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace lumatrace::testing
