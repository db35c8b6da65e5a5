// The small HTTP vocabulary shared by the listeners (vehicle-facing,
// status, metrics, profiler) and the middleware: a parsed request, a
// response writer and handlers as coroutines.
#pragma once

#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/http/tls_stream.h"

namespace lumatrace::server::http {

// An X509 certificate shared by reference count.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::shared_ptr<X509>;

// What the TLS layer knows about a connection.
struct TLSState {
  // The peer's verified chain, leaf first; empty when the peer sent no
  // certificate or it did not verify.
  std::vector<X509Ptr> VerifiedChain;
  bool Resumed = false;
};

// The transport stream types of the listeners. Everything above the socket
// layer names these aliases only.
using PlainStream = boost::asio::ip::tcp::socket;
using TLSStream = SocketTLSStream;

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The connection under a request, for handlers that take the connection
// over (the WebSocket upgrade). A handler that hijacks the stream owns it
// from then on: the HTTP layer writes no response and closes nothing.
class Conn {
 public:
  virtual ~Conn() = default;
  // The request as the parser produced it.
  virtual const BeastRequest& Raw() const = 0;
  // Frees the parsed request once an upgrade no longer needs it.
  virtual void ReleaseRaw() = 0;
  // Frees what the handler's Request holds (headers, body, certificates),
  // for a handler that took the stream over and has copied what it keeps:
  // the connection may last for days, the request's contents are needed
  // only at its start. The Request itself stays valid, and empty.
  virtual void ReleaseRequest() = 0;
  // The bytes the peer sent after the request that the HTTP reader has
  // already read; handed over once. A handler that takes the stream over
  // must treat them as the start of what it reads, or they are lost.
  virtual std::string TakeReadAhead() = 0;

  // The stream, when the connection runs over a Stream and was not taken yet;
  // null otherwise.
  template <class Stream>
  std::unique_ptr<Stream> Hijack();
};

template <class Stream>
class StreamConn : public Conn {
 public:
  virtual std::unique_ptr<Stream> TakeStream() = 0;
};

template <class Stream>
std::unique_ptr<Stream> Conn::Hijack() {
  auto* typed = dynamic_cast<StreamConn<Stream>*>(this);
  if (typed == nullptr) return nullptr;
  return typed->TakeStream();
}

struct Request {
  std::string Method;
  std::string Target;     // request target as received
  std::string Path;       // URL path of the target
  std::string RawQuery;   // after "?", without it
  std::string Body;       // as received, within the listener's body limit
  unsigned Version = 11;  // HTTP version as major * 10 + minor
  boost::beast::http::fields Header;
  std::string RemoteAddr;       // "ip:port"
  std::optional<TLSState> TLS;  // absent on plain-HTTP listeners
  // Not owned; valid while the handler runs. Null for requests built by hand.
  Conn* Connection = nullptr;

  // The first value of a query parameter, or none.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual boost::beast::http::fields& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; returns the number of bytes accepted.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

// The reason phrase of a status code ("Bad Request"); empty when unknown.
std::string_view StatusText(int status);

// Writes `text` with a newline-free plain-text body and the given status, the
// way a standard server answers an error.
void ErrorResponse(ResponseWriter& w, std::string_view text, int status);

// Splits a request target into its decoded path and raw query.
void ParseTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace lumatrace::server::http
