// The PROXY header parser: every header form a balancer sends, the ways a
// header can be wrong, and the incremental contract the socket reader
// relies on (a prefix asks for more, trailing bytes are not consumed).
#include "server/proxy/header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumatrace::server::proxy {
namespace {

using namespace std::string_literals;

// The s suffix keeps the NUL in the middle: built from a plain C string, the value would stop
// after the first four bytes instead of holding all twelve.
const std::string kSig = "\r\n\r\n\0\r\nQUIT\n"s;

// A version 2 header: version/command byte, family/transport byte, then the
// payload with its length filled in.
std::string v2(unsigned char verCmd, unsigned char famProto, const std::string& payload) {
  // The twelve signature bytes, two code bytes and a big-endian 16-bit length make a fixed part of
  // 16 bytes. The length is taken from the payload as given, so a shortened address block still
  // yields a header that is whole by its own count. kInet4Block, 12 bytes long, gets the length
  // bytes 0x00 0x0C.
  std::string h = kSig;
  h.push_back(static_cast<char>(verCmd));
  h.push_back(static_cast<char>(famProto));
  h.push_back(static_cast<char>(payload.size() >> 8));
  h.push_back(static_cast<char>(payload.size() & 0xFF));
  return h + payload;
}

// Network byte order, high byte first: 443 becomes 0x01 0xBB. Only the low 16 bits of the value
// survive.
std::string be16(unsigned v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// Source address, destination address, source port, destination port: 4 + 4 + 2 + 2 = 12 bytes.
// The ports differ, as do the addresses, so a parser that swaps the two ends fails the comparison.
const std::string kInet4Block =
    "\xC0\x00\x02\x0A"s  // 192.0.2.10
    "\xC6\x33\x64\x01"s  // 198.51.100.1
    + be16(56324) + be16(443);
// Same order as the IPv4 block, with 16-byte addresses: 4 prefix bytes, 11 zeros and a last byte
// each, then the two ports, 36 bytes in all.
const std::string kInet6Block =
    "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x07"s  // 2001:db8::7
    + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s + be16(40002) + be16(8443);

// One accepted header and what parsing it must give. The bytes hold the header alone, because the
// tests use their size as the expected consumed count and as the bound for the prefixes.
struct Complete {
  const char* name;
  std::string bytes;
  int version;
  std::optional<std::string> source;  // formatted; none: the header names no client
  std::optional<std::string> destination;
};

// Both TEST_P bodies below run for each row of the table, so a new row is checked for trailing
// bytes and for truncation alike.
class CompleteHeader : public ::testing::TestWithParam<Complete> {};

TEST_P(CompleteHeader, ParsesAndConsumesExactlyTheHeader) {
  const Complete& c = GetParam();
  // The client's TLS record follows the header in the same segment.
  const std::string tls = "\x16\x03\x01\x02\x00\x01"s;
  // For "PROXY UNKNOWN\r\n" the parser sees 15 + 6 bytes and must report 15 consumed. A larger
  // count would swallow the start of the client's handshake.
  ParseResult r = Parse(c.bytes + tls);
  ASSERT_EQ(r.status, Status::kComplete) << r.error;
  EXPECT_EQ(r.consumed, c.bytes.size());
  EXPECT_EQ(r.header.version, c.version);
  // Presence is asserted, not just expected, because the next step dereferences the parsed
  // optional whenever the row names an address.
  ASSERT_EQ(r.header.source.has_value(), c.source.has_value());
  if (c.source) {
    EXPECT_EQ(Format(*r.header.source), *c.source);
  }
  ASSERT_EQ(r.header.destination.has_value(), c.destination.has_value());
  if (c.destination) {
    EXPECT_EQ(Format(*r.header.destination), *c.destination);
  }
}

TEST_P(CompleteHeader, EveryProperPrefixAsksForMore) {
  const std::string& bytes = GetParam().bytes;
  // Starts from empty input and stops one byte short of the header. This covers cuts inside the
  // signature, inside the length field and between the final CR and LF.
  for (size_t n = 0; n < bytes.size(); ++n) {
    ParseResult r = Parse(std::string_view(bytes).substr(0, n));
    EXPECT_EQ(r.status, Status::kNeedMore) << "prefix of " << n << " bytes: " << r.error;
  }
}

// 14 bytes of keyword and protocol, two 39-byte addresses, two 5-digit ports, three separating
// spaces and CRLF: 107 in all. Its addresses are well formed, yet the table expects no source or
// destination, since UNKNOWN names none.
const std::string kLongestV1 =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

INSTANTIATE_TEST_SUITE_P(
    Forms, CompleteHeader,
    ::testing::Values(
        Complete{"V1Tcp4", "PROXY TCP4 192.0.2.10 198.51.100.1 56324 443\r\n", 1,
                 "192.0.2.10:56324", "198.51.100.1:443"},
        Complete{"V1Tcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 40002 8443\r\n", 1,
                 "[2001:db8::7]:40002", "[2001:db8::1]:8443"},
        Complete{"V1Tcp6V4Mapped", "PROXY TCP6 ::ffff:192.0.2.5 ::ffff:192.0.2.6 0 65535\r\n", 1,
                 "192.0.2.5:0", "192.0.2.6:65535"},
        Complete{"V1Unknown", "PROXY UNKNOWN\r\n", 1, std::nullopt, std::nullopt},
        Complete{"V1UnknownLongest107Bytes", kLongestV1, 1, std::nullopt, std::nullopt},
        Complete{"V2Inet", v2(0x21, 0x11, kInet4Block), 2, "192.0.2.10:56324", "198.51.100.1:443"},
        Complete{"V2Inet6", v2(0x21, 0x21, kInet6Block), 2, "[2001:db8::7]:40002",
                 "[2001:db8::1]:8443"},
        // A TLV (type 0x05, unique id, 3 bytes) after the addresses is skipped.
        Complete{"V2InetWithTlv",
                 v2(0x21, 0x11,
                    kInet4Block + "\x05\x00\x03"
                                  "abc"),
                 2, "192.0.2.10:56324", "198.51.100.1:443"},
        Complete{"V2LocalEmpty", v2(0x20, 0x00, ""), 2, std::nullopt, std::nullopt},
        // A LOCAL header's addresses are the balancer's own: ignored.
        Complete{"V2LocalWithAddresses", v2(0x20, 0x11, kInet4Block), 2, std::nullopt,
                 std::nullopt},
        Complete{"V2UnspecFamily", v2(0x21, 0x00, ""), 2, std::nullopt, std::nullopt},
        Complete{"V2Unix", v2(0x21, 0x31, std::string(216, 'u')), 2, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Ties the hand-written line to the parser's constant. If either changed alone, the longest-line
// row would no longer sit on the limit.
TEST(ProxyHeader, LongestV1LineIs107Bytes) { EXPECT_EQ(kLongestV1.size(), kMaxV1Bytes); }

struct Bad {
  const char* name;
  std::string bytes;
};

class InvalidHeader : public ::testing::TestWithParam<Bad> {};

TEST_P(InvalidHeader, IsRefusedWhateverFollows) {
  const Bad& b = GetParam();
  // These bytes alone must settle the verdict. An answer of kNeedMore would leave a reader waiting
  // on a peer that may send nothing else.
  ParseResult r = Parse(b.bytes);
  EXPECT_EQ(r.status, Status::kInvalid);
  EXPECT_FALSE(r.error.empty());
  // The verdict does not wait for, or change with, more bytes.
  EXPECT_EQ(Parse(b.bytes + std::string(200, '\n')).status, Status::kInvalid);
}

// Most rows break one rule of an otherwise good header. The lengths are exact: 14 + 93 bytes reach
// 107 with no line end, and 14 + 92 put the CR at byte 107, leaving the LF at 108. The short
// version 2 blocks hold 11 of 12, 35 of 36 and 100 of 216 address bytes, each with a matching
// length field. The last row agrees with the signature for 11 bytes and differs in the twelfth.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidHeader,
    ::testing::Values(Bad{"TlsClientHello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s},
                      Bad{"HttpRequest", "GET / HTTP/1.1\r\n"},
                      Bad{"LowerCaseKeyword", "proxy TCP4 192.0.2.1 192.0.2.2 1 2\r\n"},
                      Bad{"LfWithoutCr", "PROXY TCP4 192.0.2.1 192.0.2.2 1 2\n"},
                      Bad{"CrWithoutLf", "PROXY TCP4 192.0.2.1 192.0.2.2 1 2\rX"},
                      Bad{"NulInLine", "PROXY TCP4 192.0.2.1\0 192.0.2.2 1 2\r\n"s},
                      Bad{"UnknownProtocol", "PROXY TCP5 192.0.2.1 192.0.2.2 1 2\r\n"},
                      Bad{"MissingPort", "PROXY TCP4 192.0.2.1 192.0.2.2 1\r\n"},
                      Bad{"ExtraField", "PROXY TCP4 192.0.2.1 192.0.2.2 1 2 3\r\n"},
                      Bad{"DoubleSpace", "PROXY TCP4  192.0.2.1 192.0.2.2 1 2\r\n"},
                      Bad{"TrailingSpace", "PROXY TCP4 192.0.2.1 192.0.2.2 1 2 \r\n"},
                      Bad{"V6AddressInTcp4", "PROXY TCP4 2001:db8::1 192.0.2.2 1 2\r\n"},
                      Bad{"V4AddressInTcp6", "PROXY TCP6 192.0.2.1 2001:db8::2 1 2\r\n"},
                      Bad{"OctetOver255", "PROXY TCP4 192.0.2.256 192.0.2.2 1 2\r\n"},
                      Bad{"ShortIpv4", "PROXY TCP4 192.0.2 192.0.2.2 1 2\r\n"},
                      Bad{"ScopedIpv6", "PROXY TCP6 fe80::1%eth0 fe80::2 1 2\r\n"},
                      Bad{"PortOver65535", "PROXY TCP4 192.0.2.1 192.0.2.2 65536 2\r\n"},
                      Bad{"PortLeadingZero", "PROXY TCP4 192.0.2.1 192.0.2.2 01 2\r\n"},
                      Bad{"NegativePort", "PROXY TCP4 192.0.2.1 192.0.2.2 -1 2\r\n"},
                      Bad{"V1Over107BytesWithoutEnd", "PROXY UNKNOWN " + std::string(93, 'x')},
                      Bad{"V1CrAtByte107", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
                      Bad{"V2Version1", v2(0x11, 0x11, kInet4Block)},
                      Bad{"V2CommandTwo", v2(0x22, 0x11, kInet4Block)},
                      Bad{"V2FamilyFour", v2(0x21, 0x41, kInet4Block)},
                      Bad{"V2TransportThree", v2(0x21, 0x13, kInet4Block)},
                      Bad{"V2InetDatagram", v2(0x21, 0x12, kInet4Block)},
                      Bad{"V2InetUnspecTransport", v2(0x21, 0x10, kInet4Block)},
                      Bad{"V2ShortInetBlock", v2(0x21, 0x11, kInet4Block.substr(0, 11))},
                      Bad{"V2ShortInet6Block", v2(0x21, 0x21, kInet6Block.substr(0, 35))},
                      Bad{"V2ShortUnixBlock", v2(0x21, 0x31, std::string(100, 'u'))},
                      // Refused from the fixed part alone: nothing of the payload is waited for.
                      Bad{"V2PayloadOverLimit",
                          v2(0x21, 0x11, "").substr(0, 14) + be16(kMaxV2PayloadBytes + 1)},
                      Bad{"SignatureBrokenLate", kSig.substr(0, 11) + "X"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit bounds how much can pile up while the line end is awaited: 14 + 92 = 106 bytes still
// ask for more, and the 107th without an end is refused.
TEST(ProxyHeader, V1WithoutEndAsksForMoreOnlyUpTo107Bytes) {
  std::string partial = "PROXY UNKNOWN " + std::string(92, 'x');
  ASSERT_EQ(partial.size(), kMaxV1Bytes - 1);
  EXPECT_EQ(Parse(partial).status, Status::kNeedMore);
  EXPECT_EQ(Parse(partial + "x").status, Status::kInvalid);
}

TEST(ProxyHeader, V2AtTheLengthLimitIsAccepted) {
  // Zeros after the 12 address bytes fill the payload up to the limit. The subtraction is
  // unsigned, so the limit must not be smaller than the address block.
  std::string block = kInet4Block + std::string(kMaxV2PayloadBytes - kInet4Block.size(), '\0');
  std::string h = v2(0x21, 0x11, block);
  ASSERT_EQ(h.size(), kMaxHeaderBytes);
  // A missing last byte must still ask for more, which shows that the largest permitted length is
  // waited for in full and not refused early.
  EXPECT_EQ(Parse(h.substr(0, h.size() - 1)).status, Status::kNeedMore);
  ParseResult r = Parse(h);
  ASSERT_EQ(r.status, Status::kComplete) << r.error;
  EXPECT_EQ(r.consumed, kMaxHeaderBytes);
}

}  // namespace
}  // namespace lumatrace::server::proxy
