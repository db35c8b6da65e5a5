// An HTTP/1.1 server over plain TCP or TLS. The accept loop runs on the
// executor it is given (the entry task's main context by default); every
// accepted connection is handed to one I/O thread of the pool for its whole
// life. No read, write or idle time limit is applied, except that a TLS
// connection must be taken over by an upgrade within the handshake timeout
// when one is set. What one request may carry is bounded (RequestLimits).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/tls_settings.h"
#include "server/http/http.h"
#include "server/http/io_pool.h"

namespace lumatrace::server::http {

// The header block of a request (its request line included). The operator
// listeners' callers (probes, scrapers, an operator's curl) send a few
// hundred bytes; a device's upgrade request carries a few headers more,
// and a load balancer may add some.
constexpr uint32_t kOperatorHeaderLimit = 8 * 1024;
constexpr uint32_t kDeviceHeaderLimit = 16 * 1024;
// The HTTP parser keeps each header line in a store that cannot hold 64 KiB
// (it throws instead of failing the read): no header limit may reach that.
constexpr uint32_t kMaxHeaderLimit = 32 * 1024;

struct RequestLimits {
  uint32_t header = kOperatorHeaderLimit;  // lowered to kMaxHeaderLimit
  uint64_t body = 1 << 20;
};

// Splits "host:port" ("[v6]:port", ":port" for every interface).
Result<boost::asio::ip::tcp::endpoint> ResolveListenAddress(const std::string& addr);

// "ip:port" of an endpoint; a v4-mapped v6 address is written as v4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// Makes the listener context serve `certFile`/`keyFile` and turns off TLS
// session resumption, so that every connection's identity comes from a full
// handshake and its verified chain.
Error PrepareServerContext(boost::asio::ssl::context& ctx, const std::string& certFile,
                           const std::string& keyFile);

// Runs first on every accepted connection, on the connection's own I/O
// thread, before anything else reads from it: it may read a preamble off
// the socket (a load balancer's PROXY header) and gives the client address
// that the connection's log lines then carry instead of the socket's peer
// ("ip:port"), or none to refuse the connection, which is then closed.
using AcceptHook = std::function<boost::asio::awaitable<std::optional<std::string>>(
    boost::asio::ip::tcp::socket&, std::string peer)>;

class Server {
 public:
  Server(std::string addr, Handler handler, IoPool* pool = nullptr,
         std::optional<boost::asio::any_io_executor> acceptExecutor = std::nullopt);
  ~Server();

  const std::string& Addr() const { return addr_; }

  // TLS connections only: one that has not completed its TLS handshake,
  // its request and the upgrade that takes it over (a WebSocket) this long
  // after it was accepted is closed. Not positive: no limit. Set before
  // serving.
  void SetHandshakeTimeout(std::chrono::nanoseconds timeout) { handshakeTimeout_ = timeout; }

  // A request over a limit is refused (431 for its header, 413 for its
  // body) and its connection closed. Set before serving.
  void SetRequestLimits(RequestLimits limits);
  const RequestLimits& Limits() const { return limits_; }

  // Bind and listen now (at start-up), so that a caller learns a chosen port.
  Error Listen();
  // The bound port, once listening.
  uint16_t Port() const;

  // Serve until the listener fails; always ends with an error. Listens
  // first when Listen was not called.
  boost::asio::awaitable<Error> ListenAndServe();
  boost::asio::awaitable<Error> ListenAndServeTLS(const std::string& certFile,
                                                  const std::string& keyFile,
                                                  const TLSServerSettings& settings);
  // Serve TLS with a context already holding the server certificate.
  boost::asio::awaitable<Error> ServeTLS(std::shared_ptr<boost::asio::ssl::context> ctx);
  boost::asio::awaitable<Error> Serve();

  // Closes the listener; a running Serve then ends with an error.
  void Close();

  // Set before serving; applies to the connections accepted afterwards.
  void SetAcceptHook(AcceptHook hook);

 private:
  boost::asio::awaitable<Error> acceptLoop(std::shared_ptr<boost::asio::ssl::context> tls);

  std::string addr_;
  Handler handler_;
  IoPool* pool_;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<const AcceptHook> acceptHook_;
  std::chrono::nanoseconds handshakeTimeout_{0};
  RequestLimits limits_;
};

}  // namespace lumatrace::server::http
