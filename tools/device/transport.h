// The TLS client stream the device's WebSocket and MQTT connections share,
// and how one is opened: resolve, TCP connect and TLS handshake, each
// bounded by the options' timeouts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

#include "common/error.h"
#include "device/client.h"

namespace lumatrace::clients::device {

using TLSClientStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Sets SNI and the expected server name or address, connects and completes
// the TLS handshake. The stream's expiry is cleared on success.
boost::asio::awaitable<Error> ConnectTLS(TLSClientStream& stream, const ClientOptions& options);

// "<step>: <error text>".
Error TransportError(std::string_view step, const boost::system::error_code& ec);
// "<what>: <OpenSSL's reason>" from the thread's OpenSSL error queue, which
// is cleared.
Error SSLError(std::string_view what);

}  // namespace lumatrace::clients::device
