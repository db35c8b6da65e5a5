// The opening handshake of a device's WebSocket: decided by our checks
// alone, and answered once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/error.h"
#include "server/http/http.h"
#include "server/streaming/socket.h"

namespace lumatrace::server::streaming {

// Why a request is not an opening handshake this server accepts, with the
// status it is answered with; status 0 for a request that is one.
struct UpgradeRefusal {
  int status = 0;
  Error reason;
};
UpgradeRefusal CheckUpgrade(const http::Request& r);

// Takes the connection over from the HTTP layer and answers a request that
// CheckUpgrade accepted with the 101; the WebSocket, or the failure.
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> AcceptUpgrade(const http::Request& r);

}  // namespace lumatrace::server::streaming
