// The vehicle listener behind a TCP load balancer: each forwarded
// connection starts with the balancer's PROXY header naming the vehicle,
// read here off the accepted socket before the TLS handshake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "common/error.h"
#include "logger/logger.h"
#include "server/http/server.h"
#include "server/proxy/header.h"

namespace lumatrace::server::streaming {

// A balancer writes the header as soon as it has connected; a peer that
// has not sent a whole one by then is not a balancer.
inline constexpr std::chrono::seconds kProxyHeaderTimeout{5};

// A peer that connected and closed without sending a byte: a TCP health
// check, not a client with a broken header.
extern const Error ErrClosedBeforeProxyHeader;

// Reads one header within `limit`. Exactly the header's bytes are taken off
// the socket (the rest is only peeked at), so what follows, the client's TLS
// handshake, is read from its first byte.
boost::asio::awaitable<Result<proxy::Header>> ReadProxyHeader(
    boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit);

// The listener's accept hook: the header's source address becomes the
// connection's client address (the socket's peer stays when the header
// names none: a LOCAL health check or UNKNOWN); a connection without a
// valid header is logged ("proxy_header_error") and refused. A connection
// closed before its first byte is refused with a debug line only, as
// balancers' TCP health checks do that every few seconds.
http::AcceptHook ProxyProtocolHook(std::shared_ptr<logger::Logger> logger,
                                   std::chrono::steady_clock::duration limit = kProxyHeaderTimeout);

}  // namespace lumatrace::server::streaming
