#include "server/streaming/upgrade.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <string>
#include <string_view>

#include "server/streaming/request_context.h"

namespace lumatrace::server::streaming {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any value of the header, read as a comma-separated token list,
// holds `token` (compared without regard to case).
bool headerHasToken(const http::Request& r, std::string_view name, std::string_view token) {
  auto range = r.Header.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      if (EqualFold(trim(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The key must be the Base64 text of 16 bytes: 22 digits and "==".
bool validChallengeKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The answer that accepts an opening handshake with this key: the accept
// value is the Base64 SHA-1 of the key and the protocol's fixed GUID.
std::string switchingProtocols(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      reinterpret_cast<const char*>(accept));
}

}  // namespace

UpgradeRefusal CheckUpgrade(const http::Request& r) {
  constexpr std::string_view kNotWebSocket =
      "websocket: the client is not using the websocket protocol: ";
  int status = 0;
  Error refusal;
  if (!headerHasToken(r, "Connection", "upgrade")) {
    status = 400;
    refusal =
        Error(std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header");
  } else if (!headerHasToken(r, "Upgrade", "websocket")) {
    status = 400;
    refusal = Error(std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header");
  } else if (r.Method != "GET") {
    status = 405;
    refusal = Error(std::string(kNotWebSocket) + "request method is not GET");
  } else if (!headerHasToken(r, "Sec-Websocket-Version", "13")) {
    status = 400;
    refusal =
        Error("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  } else if (!validChallengeKey(HeaderValue(r, "Sec-Websocket-Key"))) {
    status = 400;
    refusal = Error(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
        "value of 16-byte length");
  } else if (r.Version < 11) {
    // The upgrade mechanism is HTTP/1.1's; a 1.0 peer or intermediary may
    // not keep the connection open for the new protocol.
    status = 400;
    refusal = Error("websocket: not a websocket handshake: HTTP/1.1 or later is required");
  } else if (r.Header.find("Host") == r.Header.end()) {
    // HTTP/1.1 makes a request without Host a bad request.
    status = 400;
    refusal = Error("websocket: not a websocket handshake: 'Host' header is missing");
  }
  return {status, std::move(refusal)};
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> AcceptUpgrade(const http::Request& r) {
  using Accepted = Result<std::unique_ptr<WebSocket>>;
  std::unique_ptr<http::TLSStream> tls =
      r.Connection ? r.Connection->Hijack<http::TLSStream>() : nullptr;
  if (!tls) co_return Accepted{nullptr, Error("websocket: connection cannot be taken over")};
  auto ws = std::make_unique<WebSocket>(std::move(*tls));
  // Frames the device sent right behind its request were read with it.
  ws->next_layer().readAhead().unread(r.Connection->TakeReadAhead());
  r.Connection->ReleaseRaw();
  ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  ws->read_message_max(kMaxWebSocketMessage);
  ws->write_buffer_bytes(1024);
  // CheckUpgrade alone decides, and the device gets our answer. The
  // WebSocket layer has no way to open a stream but its own accept, which
  // checks the request again by stricter rules (a list of versions, repeated
  // headers) and always names the library in its answer. So it is handed
  // the request it would make of what was accepted (the device's key, the
  // one version both speak), and what it writes is kept off the wire.
  const std::string key = HeaderValue(r, "Sec-Websocket-Key");
  http::BeastRequest upgrade{beast::http::verb::get, "/", 11};
  upgrade.set(beast::http::field::host, "device");
  upgrade.set(beast::http::field::connection, "Upgrade");
  upgrade.set(beast::http::field::upgrade, "websocket");
  upgrade.set(beast::http::field::sec_websocket_version, "13");
  upgrade.set(beast::http::field::sec_websocket_key, key);
  std::string diverted;
  ws->next_layer().handover().divertWrites(&diverted);
  auto [ec] = co_await ws->async_accept(upgrade, kTuple);
  ws->next_layer().handover().divertWrites(nullptr);
  if (!ec) {
    const std::string answer = switchingProtocols(key);
    auto [wec, written] =
        co_await asio::async_write(ws->next_layer().next_layer(), asio::buffer(answer), kTuple);
    ec = wec;
  }
  if (ec) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    co_return Accepted{nullptr, Error(ec.message())};
  }
  ws->next_layer().handover().followFrames();
  co_return Accepted{std::move(ws), {}};
}

}  // namespace lumatrace::server::streaming
