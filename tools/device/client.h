// A device's side of the vehicle protocol: a mutual-TLS WebSocket client, as
// the server's tests, the simulator and the load tool use it.
//
// Connection is asynchronous (Asio coroutines on the caller's executor) and
// cheap enough to hold thousands of per process; SyncClient wraps one
// Connection with an io_context of its own for tests that want plain calls.
//
// Every wait is bounded: connecting, the TLS and WebSocket handshakes and
// each receive carry a timeout, so a silent or dead server never hangs the
// caller.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace lumatrace::clients::device {

struct ClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string path = "/";

  // Client identity. certFile may hold the leaf alone or the leaf followed by
  // its chain; chainFile, when set, adds further intermediates.
  std::string certFile;
  std::string keyFile;
  std::string chainFile;

  // Authorities the server certificate must chain to. Empty means "do not
  // verify the server", which only tests of refusals should use.
  std::string caFile;
  // Name checked against the server certificate and sent as SNI; the host
  // when empty.
  std::string serverName;
  bool verifyHostname = true;
  // Key-exchange groups offered, in preference order (OpenSSL list syntax,
  // e.g. "X25519:P-256"); the system's default list when empty.
  std::string groups;

  // Extra request headers of the upgrade (and of plain requests), e.g.
  // "X-TXID", "X-Network-Interface", "Version", "User-Agent".
  std::vector<std::pair<std::string, std::string>> headers;

  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds handshakeTimeout{5000};
  // Upper bound of one received message; a larger one ends the connection.
  size_t maxMessageBytes = 16 * 1024 * 1024;
  // The socket's receive buffer, fixed; 0 leaves it to the system. A small
  // one makes a device that does not read back up the server's replies soon.
  int receiveBufferBytes = 0;
  // false: nothing is ever read after the upgrade, as from a device that has
  // stopped reading; replies then back up towards the server.
  bool readReplies = true;
};

// The TLS client context for the options' certificate, key, chain and CA.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTLSContext(const ClientOptions& options);

// The server declined the WebSocket upgrade; carries its HTTP answer.
class UpgradeDeclined : public ErrorDetail {
 public:
  UpgradeDeclined(unsigned status, std::string body);
  unsigned Status;
  std::string Body;
};

// A receive found no message within its timeout; the connection stays
// usable. Recognised by type.
class ReceiveTimeout : public ErrorDetail {
 public:
  ReceiveTimeout();
};

// The connection has ended (closed by either side or failed); Reason is the
// peer's close reason or the transport error. Recognised by type.
class ConnectionClosed : public ErrorDetail {
 public:
  ConnectionClosed(std::string reason, uint16_t closeCode);
  std::string Reason;
  uint16_t CloseCode;  // 0 when the transport failed without a close frame
};

struct Frame {
  bool binary = true;
  std::string data;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(std::string_view name) const;  // case-insensitive; empty when absent
};

// One WebSocket connection. All calls, and its destruction, run on the
// executor it was created with; at most one Send may be outstanding at a time (Receive and Send may
// overlap). A background task reads frames as they arrive and queues them,
// so a Receive that times out loses nothing and the connection goes on.
class Connection {
 public:
  ~Connection();

  // TCP connect, TLS handshake (client certificate presented, server
  // verified) and WebSocket upgrade with the options' headers and path.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Connect(
      boost::asio::any_io_executor executor, ClientOptions options,
      std::shared_ptr<boost::asio::ssl::context> tls);

  boost::asio::awaitable<Error> SendBinary(std::string_view message);
  boost::asio::awaitable<Error> SendText(std::string_view message);

  // The next received message, ReceiveTimeout, or ConnectionClosed once the
  // connection has ended and every queued message was taken.
  boost::asio::awaitable<Result<Frame>> Receive(std::chrono::milliseconds timeout);

  // Sends a close frame and waits (bounded) for the server's.
  boost::asio::awaitable<Error> Close(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // Ends the connection at once without a close handshake.
  void Abort();
  // Ends the connection with a TCP reset, as a device that loses power or
  // network mid-conversation does to the server.
  void Reset();

  bool IsOpen() const;
  // The server's answer to the upgrade request.
  const HttpResponse& UpgradeResponse() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  // Shared with the background reader, which ends once the socket closes;
  // dropping the Connection aborts the socket.
  std::shared_ptr<Impl> impl_;
};

// One HTTPS request over mutual TLS (e.g. GET /status, or a plain GET of the
// WebSocket endpoint), bounded by the options' timeouts.
boost::asio::awaitable<Result<HttpResponse>> HttpsRequest(
    boost::asio::any_io_executor executor, ClientOptions options,
    std::shared_ptr<boost::asio::ssl::context> tls, std::string method, std::string target);

// Blocking wrapper for tests: runs its own io_context on the calling thread
// for the duration of each call. Every call is bounded by its timeout plus
// the options' connect/handshake timeouts.
class SyncClient {
 public:
  SyncClient();
  ~SyncClient();
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  Error Connect(const ClientOptions& options);
  Error SendBinary(std::string_view message);
  Error SendText(std::string_view message);
  Result<Frame> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  Error Close();
  void Reset();
  bool IsOpen() const;
  const HttpResponse& UpgradeResponse() const;

  // One plain HTTPS request, without a WebSocket.
  static Result<HttpResponse> Request(const ClientOptions& options, std::string_view method,
                                      std::string_view target);

 private:
  template <typename T>
  T run(boost::asio::awaitable<T> op, std::chrono::milliseconds bound);

  boost::asio::io_context ioc_;
  std::shared_ptr<Connection> conn_;
  ClientOptions options_;
};

}  // namespace lumatrace::clients::device
