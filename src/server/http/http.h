// The small HTTP vocabulary shared by the listeners (vehicle-facing,
// status, metrics, profiler) and the middleware: a parsed request, a
// response writer and handlers as coroutines.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <openssl/x509.h>

#include "common/error.h"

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

struct Request {
  std::string Method;
  std::string Target;    // request target as received
  std::string Path;      // URL path of the target
  std::string RawQuery;  // after "?", without it
  boost::beast::http::fields Header;
  std::string RemoteAddr;  // "ip:port"
  std::optional<TLSState> TLS;  // absent on plain-HTTP listeners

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

}  // namespace lumatrace::server::http
