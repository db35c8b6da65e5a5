// The PROXY protocol header (versions 1 and 2) that a TCP load balancer
// writes at the start of each connection it forwards, naming the client it
// accepted. This package only parses bytes; reading them from a socket is
// the caller's business.
//
// The parser is given the bytes received so far and says whether they hold
// a whole header, need more, or cannot be one. It never looks past the
// bounds below, so a peer cannot make the caller buffer more than
// kMaxHeaderBytes.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumatrace::server::proxy {

// A version 1 line, "PROXY " to the CR LF included, is at most this long.
inline constexpr std::size_t kMaxV1Bytes = 107;
// Version 2: the fixed 16 bytes and the address block with its TLVs. The
// protocol allows 64 KiB of TLVs; a balancer in front of a TLS server sends
// a few dozen bytes of them, so anything longer is refused.
inline constexpr std::size_t kV2FixedBytes = 16;
inline constexpr std::size_t kMaxV2PayloadBytes = 1024;
inline constexpr std::size_t kMaxHeaderBytes = kV2FixedBytes + kMaxV2PayloadBytes;

struct Endpoint {
  boost::asio::ip::address address;
  uint16_t port = 0;
};

struct Header {
  int version = 0;  // 1 or 2
  // The client and the address it connected to, as the balancer saw them.
  // None when the header carries no addresses: a version 2 LOCAL command
  // (the balancer's own health check), "PROXY UNKNOWN", or an address family
  // other than IPv4 and IPv6. The connection's own peer stands then.
  std::optional<Endpoint> source;
  std::optional<Endpoint> destination;
};

enum class Status {
  kNeedMore,  // a prefix of a possible header: read more and ask again
  kComplete,  // `header` is filled and `consumed` bytes belong to it
  kInvalid,   // not a header; `error` says why
};

struct ParseResult {
  Status status = Status::kNeedMore;
  // kComplete: the header's length; what follows is the client's own data.
  std::size_t consumed = 0;
  Header header;
  std::string error;
};

// Parses the start of a connection's bytes. A result other than kNeedMore
// does not change when more bytes are appended; kNeedMore is returned for
// at most kMaxHeaderBytes of input.
ParseResult Parse(std::string_view bytes);

// "ip:port" of an endpoint ("[v6]:port"), a v4-mapped IPv6 address written
// as IPv4, like the listener writes a socket's peer.
std::string Format(const Endpoint& endpoint);

}  // namespace lumatrace::server::proxy
