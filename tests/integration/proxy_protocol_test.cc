// The server binary behind a TCP load balancer: with "proxy_protocol" on,
// the tests' own client writes the balancer's header (version 1 or 2) before
// its TLS handshake, and the log lines name the vehicle the header names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "device/client.h"
#include "device/messages.h"
#include "stream_fixture.h"
#include "support/process.h"
#include "support/server_binary.h"

namespace lumatrace::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using std::chrono::milliseconds;
using namespace std::string_literals;

class Server : public ServerBinary {
 public:
  // With false the key is left out rather than set to false, so the server runs on its default.
  // The setting has to be in `config` before StartListening launches the binary.
  explicit Server(bool proxyProtocol) {
    if (proxyProtocol) config["proxy_protocol"] = true;
    started = StartListening();
  }

  // Kept for the test to assert on, because gtest's ASSERT macros cannot be used in a constructor.
  bool started = false;
};

// A connection as a balancer forwards it: `preamble` first, then the
// vehicle's own TLS.
struct Forwarded {
  // The order matters: `stream` is built from `ioc` and `ctx`, so it is declared last and
  // destroyed first.
  asio::io_context ioc;
  std::shared_ptr<ssl::context> ctx;
  ssl::stream<tcp::socket> stream;

  // Connects and writes the preamble in the clear on the bare socket, below the TLS layer. The
  // handshake is left to the caller, so a test can also end the connection right after the header.
  // A failed connect or write throws.
  Forwarded(const Server& server, const std::string& preamble)
      : ctx(clients::device::MakeTLSContext(server.Vehicle()).value), stream(ioc, *ctx) {
    auto& sock = stream.next_layer();
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port));
    // Bounded waits: a refused connection must not hang the test.
    timeval tv{5, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!preamble.empty()) asio::write(sock, asio::buffer(preamble));
  }

  // Returns the error instead of throwing, since some tests expect a refusal: a true result means
  // the handshake failed.
  boost::system::error_code Handshake() {
    boost::system::error_code ec;
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.handshake(ssl::stream_base::client, ec);
    return ec;
  }

  // GET /status over the TLS connection; the answer's body.
  std::string Status() {
    // "Connection: close" is needed because the read below goes on until the stream ends; on a
    // kept-alive connection it would not finish with the answer.
    const std::string req = "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(req), ec);
    if (ec) return "write: " + ec.message();
    std::string answer;
    // The end of the stream is reported through `ec` as an error, which is the normal way out
    // here, so it is not checked. An answer without a blank line is returned whole, which lets the
    // failed comparison show it.
    asio::read(stream, asio::dynamic_buffer(answer), ec);
    size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? answer : answer.substr(body + 4);
  }
};

std::string v1(const std::string& proto, const std::string& src, const std::string& dst, int sport,
               int dport) {
  return "PROXY " + proto + " " + src + " " + dst + " " + std::to_string(sport) + " " +
         std::to_string(dport) + "\r\n";
}

// Network byte order, high byte first: 443 is 0x01BB and gives the bytes 01 BB. Values above 65535
// lose their upper bits.
std::string be16(unsigned v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// Builds the binary form: a 12-byte signature, command, family, the block's length in two bytes,
// then the block. The signature contains a NUL, so it needs the `s` suffix; as a plain C string it
// would end after four bytes.
std::string v2(unsigned char cmd, unsigned char fam, const std::string& block) {
  return "\r\n\r\n\0\r\nQUIT\n"s + static_cast<char>(cmd) + static_cast<char>(fam) +
         be16(block.size()) + block;
}

// The address in network order, 4 bytes for IPv4 and 16 for IPv6. Text that is not an address
// makes `make_address` throw.
std::string bytesOf(const std::string& address) {
  auto a = asio::ip::make_address(address);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

// The family comes from `src` alone, so `dst` must be of the same IP version or the block will not
// fit it. The first 0x21 is version 2 with the PROXY command; the family byte is 0x11 for TCP over
// IPv4 and 0x21 for TCP over IPv6. The block is 4+4+2+2 = 12 bytes for IPv4 and 16+16+2+2 = 36 for
// IPv6.
std::string v2Proxy(const std::string& src, const std::string& dst, int sport, int dport) {
  const bool six = asio::ip::make_address(src).is_v6();
  return v2(0x21, six ? 0x21 : 0x11, bytesOf(src) + bytesOf(dst) + be16(sport) + be16(dport));
}

TEST(ProxyProtocol, ClientAddressInRequestLogsComesFromTheHeader) {
  Server server(true);
  ASSERT_TRUE(server.started) << server.Log();
  struct Case {
    const char* name;
    std::string header;
    std::string remote;  // "remote_ip" of "request_start"; empty: the socket's own peer
  };
  // The cases share one server and one log, so each header has its own address and port; otherwise
  // a line from an earlier case could satisfy a later one.
  const Case cases[] = {
      {"v1 IPv4", v1("TCP4", "203.0.113.7", "192.0.2.1", 40001, 443), "203.0.113.7:40001"},
      {"v1 IPv6", v1("TCP6", "2001:db8:0:1::7", "2001:db8::1", 40002, 443),
       "[2001:db8:0:1::7]:40002"},
      {"v2 IPv4", v2Proxy("198.51.100.20", "192.0.2.1", 40003, 443), "198.51.100.20:40003"},
      {"v2 IPv6", v2Proxy("2001:db8:0:2::20", "2001:db8::1", 40004, 443),
       "[2001:db8:0:2::20]:40004"},
      // The balancer's own health checks name no client.
      {"v2 LOCAL", v2(0x20, 0x00, ""), ""},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Forwarded f(server, c.header);
    const uint16_t ownPort = f.stream.next_layer().local_endpoint().port();
    ASSERT_FALSE(f.Handshake()) << server.Log();
    EXPECT_EQ(f.Status(), "mtls ok");
    const std::string remote = c.remote.empty() ? "127.0.0.1:" + std::to_string(ownPort) : c.remote;
    EXPECT_TRUE(server.WaitForLog("\"remote_ip\":\"" + remote + "\"")) << server.Log();
  }
  // Nor is the fixture's own probe, a connect and close like a balancer's
  // TCP health check, logged as an error.
  EXPECT_EQ(server.Log().find("proxy_header_error"), std::string::npos) << server.Log();
}

TEST(ProxyProtocol, VehicleBehindTheBalancerIsAcknowledged) {
  Server server(true);
  ASSERT_TRUE(server.started) << server.Log();
  Forwarded f(server, v2Proxy("2001:db8:0:3::30", "2001:db8::1", 40005, 443));
  ASSERT_FALSE(f.Handshake()) << server.Log();
  // Holds only a reference to the TLS stream, so the WebSocket runs over the handshake already
  // made and `f` has to outlive it.
  websocket::stream<ssl::stream<tcp::socket>&> ws(f.stream);
  boost::system::error_code ec;
  ws.handshake("localhost", "/", ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << server.Log();
  ws.binary(true);
  ws.write(asio::buffer(VehicleMessage("tx-behind-balancer")), ec);
  ASSERT_FALSE(ec) << ec.message();
  boost::beast::flat_buffer buf;
  ws.read(buf, ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << server.Log();
  auto reply = clients::device::DecodeReply(boost::beast::buffers_to_string(buf.data()));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value.kind, clients::device::Reply::Kind::kAck);
  EXPECT_EQ(reply.value.txid, "tx-behind-balancer");
  EXPECT_TRUE(server.WaitForLog("\"remote_ip\":\"[2001:db8:0:3::30]:40005\"")) << server.Log();
  ws.close(websocket::close_code::normal, ec);
}

TEST(ProxyProtocol, ConnectionWithoutAValidHeaderIsRefused) {
  Server server(true);
  ASSERT_TRUE(server.started) << server.Log();
  struct Case {
    const char* name;
    std::string preamble;
    std::string error;
  };
  // The first case sends no preamble, so the TLS hello arrives where the header should be. The
  // second has four fields after PROXY, lacking the destination port. The third is 14 + 100 = 114
  // bytes with no line end, past the 107 allowed. The fourth is well formed up to its length
  // field, which announces 2000 bytes.
  const Case cases[] = {
      {"no header: the TLS handshake straight away", "", "no PROXY protocol header"},
      {"malformed v1", "PROXY TCP4 203.0.113.7 192.0.2.1 40001\r\n", "PROXY v1: expected 5 fields"},
      {"v1 without its line end within 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x'),
       "PROXY v1: header longer than 107 bytes"},
      {"v2 over the length limit", v2(0x21, 0x11, std::string(2000, '\0')),
       "PROXY v2: header too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Forwarded f(server, c.preamble);
    const uint16_t ownPort = f.stream.next_layer().local_endpoint().port();
    EXPECT_TRUE(f.Handshake()) << "the handshake should fail on a refused connection";
    // The refusal names the socket's peer: the header, if any, was not trusted.
    EXPECT_TRUE(server.WaitForLog("\"remote_ip\":\"127.0.0.1:" + std::to_string(ownPort) + "\""))
        << server.Log();
    EXPECT_TRUE(server.WaitForLog("\"error\":\"" + c.error + "\"")) << server.Log();
  }
  // Read after the loop, so the check covers all the cases: none of the refused connections got as
  // far as a request.
  const std::string log = server.Log();
  EXPECT_EQ(log.find("\"request_start\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"proxy_header_error\""), std::string::npos) << log;
}

TEST(ProxyProtocol, HandshakeErrorNamesTheVehicle) {
  Server server(true);
  ASSERT_TRUE(server.started) << server.Log();
  // Closing the sending side right after the header makes the server meet the end of the stream
  // where the TLS hello should start. The address taken from the header must still be the one in
  // the handshake error, for both versions.
  for (const std::string& header : {v1("TCP4", "198.51.100.23", "192.0.2.1", 5555, 443),
                                    v2Proxy("2001:db8:0:4::23", "2001:db8::1", 5556, 443)}) {
    Forwarded f(server, header);
    // The balancer forwards the vehicle's give-up: no handshake at all.
    f.stream.next_layer().shutdown(tcp::socket::shutdown_send);
  }
  EXPECT_TRUE(server.WaitForLog("http: TLS handshake error from 198.51.100.23:5555: EOF"))
      << server.Log();
  EXPECT_TRUE(server.WaitForLog("http: TLS handshake error from [2001:db8:0:4::23]:5556: EOF"))
      << server.Log();
}

TEST(ProxyProtocol, OffByDefaultAHeaderIsNotTrusted) {
  Server server(false);
  ASSERT_TRUE(server.started) << server.Log();
  {
    // Without the setting the header is just bytes before a handshake.
    Forwarded f(server, v1("TCP4", "203.0.113.99", "192.0.2.1", 40009, 443));
    const uint16_t ownPort = f.stream.next_layer().local_endpoint().port();
    EXPECT_TRUE(f.Handshake());
    // The pattern stops at the port because only the address matters here, not the reason the
    // handshake failed.
    EXPECT_TRUE(
        server.WaitForLog("http: TLS handshake error from 127.0.0.1:" + std::to_string(ownPort)))
        << server.Log();
  }
  // The same server must still serve a client that sends no header. The log is searched only after
  // that, so the header's address must be missing from the lines of both connections.
  Forwarded plain(server, "");
  ASSERT_FALSE(plain.Handshake()) << server.Log();
  EXPECT_EQ(plain.Status(), "mtls ok");
  EXPECT_EQ(server.Log().find("203.0.113.99"), std::string::npos) << server.Log();
}

}  // namespace
}  // namespace lumatrace::testing
