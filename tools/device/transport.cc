/*
 * Opens a TLS client stream as one coroutine. The peer name goes onto the SSL handle first,
 * because the handshake sends and checks it; resolving, TCP connect and the handshake follow. The
 * first step to fail ends the sequence with an Error that names it.
 */
#include "device/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace lumatrace::clients::device {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Name verification and SNI on one TLS stream; IP literals are checked
// against the certificate's IP addresses, names against its DNS names.
Error configurePeerName(TLSClientStream& stream, const ClientOptions& options) {
  // serverName replaces host only for SNI and the certificate check; resolving still uses host.
  const std::string& name = options.serverName.empty() ? options.host : options.serverName;
  SSL* ssl = stream.native_handle();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(name, ec);
  if (ec && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return SSLError("setting SNI");
  }
  if (options.caFile.empty() || !options.verifyHostname) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, addr.to_string().c_str()) != 1) {
      return SSLError("setting the expected server address");
    }
  } else if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    return SSLError("setting the expected server name");
  }
  return {};
}

}  // namespace

Error SSLError(std::string_view what) {
  // Takes the oldest queued error; the rest are dropped so that a later call does not report them.
  const char* reason = ERR_reason_error_string(ERR_get_error());
  ERR_clear_error();
  return Error::Format("{}: {}", what, reason ? reason : "unknown TLS error");
}

Error TransportError(std::string_view step, const boost::system::error_code& ec) {
  return Error::Format("{}: {}", step, ec.message());
}

asio::awaitable<Error> ConnectTLS(TLSClientStream& stream, const ClientOptions& options) {
  if (Error err = configurePeerName(stream, options)) co_return err;
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(options.host, std::to_string(options.port), kTuple);
  if (rec) co_return TransportError("resolve", rec);

  // The TLS layer does its I/O through this stream, so a deadline set here bounds the handshake
  // too.
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(options.connectTimeout);
  auto [cec, endpoint] = co_await lowest.async_connect(endpoints, kTuple);
  if (cec) co_return TransportError("connect", cec);
  lowest.socket().set_option(tcp::no_delay(true));
  if (options.receiveBufferBytes > 0) {
    lowest.socket().set_option(asio::socket_base::receive_buffer_size(options.receiveBufferBytes));
  }

  // Starts a fresh deadline; otherwise the handshake would get only what the connect left over.
  lowest.expires_after(options.handshakeTimeout);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return TransportError("tls handshake", hec);
  // A deadline left in place would time out later reads and writes on the open connection.
  lowest.expires_never();
  co_return Error{};
}

}  // namespace lumatrace::clients::device
