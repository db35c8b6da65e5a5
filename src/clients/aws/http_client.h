// A small HTTP/1.1 client for the cloud service's endpoints: plain or TLS,
// keep-alive connections kept in a pool, every exchange bounded in time and
// every response bounded in size. Concurrent requests each take their own
// connection. A request runs on its caller's executor; its connection is
// made on the client's executor, or, with `contexts` set and a caller on a
// one-thread I/O context, on that context, which then keeps its idle
// connections for its own later requests: no hand-over between threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clients/aws/sigv4.h"
#include "common/context_local.h"
#include "common/error.h"

namespace lumatrace::clients::aws {

struct Endpoint {
  bool tls = true;
  std::string host;
  std::string port;  // "443", "80" or as given
  // The Host header: the host, with the port when it is not the scheme's.
  std::string hostHeader;

  std::string URL() const;
};

// "https://host[:port]", "http://host[:port]" or a bare "host[:port]"
// (TLS). A path after the authority is ignored; nothing else is accepted.
Result<Endpoint> ParseEndpoint(std::string_view url);

struct HttpRequest {
  std::string method = "POST";
  std::string target = "/";
  std::vector<Header> headers;  // besides Host, Content-Length
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  std::string HeaderValue(std::string_view name) const;
};

struct HttpClientOptions {
  // One exchange (connect, TLS handshake, write, read) must end by then.
  std::chrono::milliseconds timeout{5000};
  // A response body past this ends the exchange with an error.
  size_t maxBody = 1 << 20;
  // Idle connections kept for reuse (per caller context, for those that
  // have a pool of their own).
  size_t maxIdle = 64;
  // How many one-thread caller contexts get connections of their own; 0:
  // every connection is made on the client's executor.
  size_t contexts = 0;
};

class HttpClient {
 public:
  // `tls` may be null for a plain endpoint; for a TLS one it holds the
  // trusted authorities (a default context trusting the system's store is
  // made when it is null).
  HttpClient(boost::asio::any_io_executor executor, Endpoint endpoint,
             std::shared_ptr<boost::asio::ssl::context> tls, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure is an error; any HTTP status is a response.
  boost::asio::awaitable<Result<HttpResponse>> Send(HttpRequest request);

  const Endpoint& endpoint() const { return endpoint_; }
  // Drops the idle connections.
  void CloseIdle();

  struct Connection;
  struct IdlePool;

 private:
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect(
      boost::asio::any_io_executor executor);
  std::unique_ptr<Connection> takeIdle(IdlePool* here);
  void giveBack(IdlePool* here, std::unique_ptr<Connection> conn);

  boost::asio::any_io_executor executor_;
  Endpoint endpoint_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  HttpClientOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  // Null unless options.contexts is set.
  std::unique_ptr<ContextLocal<IdlePool>> local_;
};

}  // namespace lumatrace::clients::aws
