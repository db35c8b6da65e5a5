// TLS settings built at start-up and handed to the clients and the listener.
// A leaf: the packages that use them need nothing else from start-up.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace lumatrace {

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

}  // namespace lumatrace
