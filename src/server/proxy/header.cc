/*
 * Recognizes a PROXY protocol header at the front of a byte buffer and turns it into endpoints,
 * holding no state between calls. Parse picks the version from the leading bytes and hands the
 * whole buffer to parseV1 for the text line or parseV2 for the binary block. Both read from the
 * beginning each time, so after a request for more the caller passes the earlier bytes again with
 * the new ones appended. Format is separate and writes an endpoint as text.
 */
#include "server/proxy/header.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace lumatrace::server::proxy {
namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<unsigned char, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A default ParseResult already has status kNeedMore and nothing consumed.
ParseResult needMore() { return {}; }

ParseResult invalid(std::string why) {
  ParseResult r;
  r.status = Status::kInvalid;
  r.error = std::move(why);
  return r;
}

ParseResult complete(size_t consumed, Header header) {
  ParseResult r;
  r.status = Status::kComplete;
  r.consumed = consumed;
  r.header = std::move(header);
  return r;
}

// Whether `bytes` agrees with `prefix` for as far as both go.
bool agrees(std::string_view bytes, std::string_view prefix) {
  // Empty input would agree with everything, which is why Parse handles it first.
  size_t n = std::min(bytes.size(), prefix.size());
  return bytes.substr(0, n) == prefix.substr(0, n);
}

// The signature contains a zero byte, so the view needs an explicit length; one built from the
// pointer alone would stop after four bytes.
std::string_view signature() {
  return {reinterpret_cast<const char*>(kV2Signature.data()), kV2Signature.size()};
}

// Decimal 0..65535 without sign or leading zeros.
std::optional<uint16_t> parsePort(std::string_view s) {
  // Five digits at most keep the sum within 99999, so it cannot overflow; "65536" gets through the
  // loop and fails the range check after it. "0" is accepted, "00" and "080" are not.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<ip::address> parseAddress(std::string_view s, bool v6) {
  // The text parsers take a NUL-terminated string and would accept a
  // "%scope" suffix on IPv6, which no balancer sends for a client.
  if (s.empty() || s.size() > 45 || s.find('%') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  boost::system::error_code ec;
  if (v6) {
    auto a = ip::make_address_v6(text, ec);
    if (ec) return std::nullopt;
    return ip::address(a);
  }
  auto a = ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return ip::address(a);
}

ParseResult parseV1(std::string_view bytes) {
  // The line ends at the first CR LF; a CR or LF anywhere else, or no end
  // within the bound, is no header.
  size_t end = std::string_view::npos;
  const size_t scan = std::min(bytes.size(), kMaxV1Bytes);
  // Parse has already matched the prefix, so the scan starts behind it.
  for (size_t i = kV1Prefix.size(); i < scan; ++i) {
    char c = bytes[i];
    if (c == '\r') {
      // The last place a CR may stand is index 105, which makes the header 105 + 2 = 107 bytes. At
      // index 106 it is refused without waiting for the LF.
      if (i + 2 > kMaxV1Bytes) return invalid("PROXY v1: header longer than 107 bytes");
      if (i + 1 >= bytes.size()) return needMore();
      if (bytes[i + 1] != '\n') return invalid("PROXY v1: CR without LF");
      end = i;
      break;
    }
    if (c == '\n') return invalid("PROXY v1: LF without CR");
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      return invalid("PROXY v1: non-printable byte");
    }
  }
  if (end == std::string_view::npos) {
    if (bytes.size() >= kMaxV1Bytes) return invalid("PROXY v1: header longer than 107 bytes");
    return needMore();
  }
  const size_t consumed = end + 2;
  std::string_view line = bytes.substr(kV1Prefix.size(), end - kV1Prefix.size());

  // Five fields are expected; the sixth slot exposes a surplus one. A trailing space also counts,
  // since it leaves an empty sixth field.
  std::array<std::string_view, 6> fields;
  size_t count = 0;
  while (count < fields.size()) {
    size_t space = line.find(' ');
    fields[count++] = line.substr(0, space);
    if (space == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(space + 1);
  }
  Header h;
  h.version = 1;
  // Whatever follows UNKNOWN is to be ignored.
  if (fields[0] == "UNKNOWN") return complete(consumed, h);
  bool v6 = fields[0] == "TCP6";
  if (!v6 && fields[0] != "TCP4") return invalid("PROXY v1: unknown protocol");
  if (count != 5 || !line.empty()) return invalid("PROXY v1: expected 5 fields");
  auto src = parseAddress(fields[1], v6);
  auto dst = parseAddress(fields[2], v6);
  if (!src || !dst) return invalid("PROXY v1: bad address");
  auto sport = parsePort(fields[3]);
  auto dport = parsePort(fields[4]);
  if (!sport || !dport) return invalid("PROXY v1: bad port");
  h.source = Endpoint{*src, *sport};
  h.destination = Endpoint{*dst, *dport};
  return complete(consumed, h);
}

// Network byte order: 0x01 0xBB gives 443.
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

ParseResult parseV2(std::string_view bytes) {
  // A partial signature also ends up here. From 16 bytes on, the whole signature has been compared
  // and the length field can be read.
  if (bytes.size() < kV2FixedBytes) return needMore();
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // Two values share each byte: 0x21 is version 2, command 1.
  const int version = b[12] >> 4;
  const int command = b[12] & 0x0F;
  const int family = b[13] >> 4;
  const int transport = b[13] & 0x0F;
  const size_t length = be16(b + 14);
  if (version != 2) return invalid("PROXY v2: bad version");
  if (command > 1) return invalid("PROXY v2: bad command");
  if (family > 3 || transport > 2) return invalid("PROXY v2: bad address family or transport");
  // Checked before waiting for the payload, so an excessive length is refused as soon as the fixed
  // part is in.
  if (length > kMaxV2PayloadBytes) return invalid("PROXY v2: header too long");
  if (bytes.size() < kV2FixedBytes + length) return needMore();
  const size_t consumed = kV2FixedBytes + length;
  const unsigned char* a = b + kV2FixedBytes;

  Header h;
  h.version = 2;
  // LOCAL: the balancer speaking for itself; the address block, if any, is
  // skipped unread.
  if (command == 0) return complete(consumed, h);
  constexpr int kInet = 1, kInet6 = 2, kUnix = 3, kStream = 1;
  if (family == kInet || family == kInet6) {
    // The listener is TCP: a datagram or unspecified transport is no client
    // of ours.
    if (transport != kStream) return invalid("PROXY v2: not a stream transport");
    if (family == kInet) {
      // Two 4-byte addresses and two 2-byte ports. A longer block is fine: consumed covers the
      // remainder too.
      if (length < 12) return invalid("PROXY v2: short IPv4 address block");
      ip::address_v4::bytes_type src, dst;
      std::memcpy(src.data(), a, 4);
      std::memcpy(dst.data(), a + 4, 4);
      h.source = Endpoint{ip::address_v4(src), be16(a + 8)};
      h.destination = Endpoint{ip::address_v4(dst), be16(a + 10)};
    } else {
      // Two 16-byte addresses and two ports: 32 + 4 = 36.
      if (length < 36) return invalid("PROXY v2: short IPv6 address block");
      ip::address_v6::bytes_type src, dst;
      std::memcpy(src.data(), a, 16);
      std::memcpy(dst.data(), a + 16, 16);
      h.source = Endpoint{ip::address_v6(src), be16(a + 32)};
      h.destination = Endpoint{ip::address_v6(dst), be16(a + 34)};
    }
  } else if (family == kUnix && length < 216) {
    return invalid("PROXY v2: short unix address block");
  }
  // UNSPEC and UNIX sources have no IP address to log: the socket's peer
  // stands. TLVs after the addresses are skipped.
  return complete(consumed, h);
}

}  // namespace

ParseResult Parse(std::string_view bytes) {
  if (bytes.empty()) return needMore();
  // The two forms differ in their first byte, so input can agree with only one of them. "PRO"
  // waits for more, while "PRX" is refused at once.
  if (agrees(bytes, kV1Prefix)) {
    if (bytes.size() < kV1Prefix.size()) return needMore();
    return parseV1(bytes);
  }
  if (agrees(bytes, signature())) return parseV2(bytes);
  return invalid("no PROXY protocol header");
}

std::string Format(const Endpoint& e) {
  ip::address a = e.address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port);
  return fmt::format("{}:{}", a.to_string(), e.port);
}

}  // namespace lumatrace::server::proxy
