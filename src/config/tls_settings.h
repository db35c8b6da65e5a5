// TLS settings handed from the configuration to the clients and the listener.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace lumatrace::config {

// Settings for one outgoing TLS connection kind (Redis, the error-tracking
// service). `context` holds the client certificate and the trusted
// authorities; `server_name` is the name expected in the peer's certificate
// (and sent as SNI) when not empty, else the host dialled.
struct TLSClientSettings {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string server_name;
};

// Settings of the vehicle-facing listener: client certificates required and
// verified against `context`'s authorities. The server's own certificate is
// added when serving starts.
struct TLSServerSettings {
  std::shared_ptr<boost::asio::ssl::context> context;
};

}  // namespace lumatrace::config
