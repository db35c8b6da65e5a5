// Reading a balancer's PROXY header off a real loopback socket: exactly the
// header is taken, whatever way its bytes arrive, and a peer that sends
// none, or stops halfway, is refused within the time limit.
#include "server/streaming/proxy_header.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace lumatrace::server::streaming {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using namespace std::string_literals;

// One accepted connection whose peer writes `pieces` with a pause between
// them (and then closes, when `close`), while the server side reads a header
// within `limit`; then reads what the peer sent after the header.
struct Exchange {
  Result<proxy::Header> header;
  std::string after;  // the bytes read after the header, up to the peer's close
};

Exchange exchange(const std::vector<std::string>& pieces, milliseconds pause, milliseconds limit,
                  bool close = true) {
  asio::io_context ioc;
  const uint16_t port = testing::FreeLoopbackPort();
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  tcp::socket server(ioc);

  std::thread peer([&] {
    asio::io_context own;
    tcp::socket s(own);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    s.set_option(tcp::no_delay(true));
    // The server side may refuse and close before everything is written:
    // the peer's writes and shutdown then fail, which is not this test's
    // concern (it reads what the server made of the bytes).
    boost::system::error_code sent;
    for (size_t i = 0; i < pieces.size() && !sent; ++i) {
      if (i > 0) std::this_thread::sleep_for(pause);
      asio::write(s, asio::buffer(pieces[i]), sent);
    }
    if (close) {
      s.shutdown(tcp::socket::shutdown_send, sent);
    } else {
      std::this_thread::sleep_for(limit + milliseconds(300));
    }
    // Keep the socket until the server side has read everything.
    char c;
    boost::system::error_code ignored;
    s.read_some(asio::buffer(&c, 1), ignored);
  });

  acceptor.accept(server);
  Exchange out;
  asio::co_spawn(ioc, ReadProxyHeader(server, limit),
                 [&](std::exception_ptr fault, Result<proxy::Header> r) {
                   if (fault) std::rethrow_exception(fault);
                   out.header = std::move(r);
                 });
  ioc.run();
  if (!out.header.err && close) {
    boost::system::error_code ec;
    asio::read(server, asio::dynamic_buffer(out.after), ec);
  }
  server.close();
  peer.join();
  return out;
}

const std::string kClientHello = "\x16\x03\x01\x00\x05hello"s;

TEST(ReadProxyHeader, TakesExactlyTheHeaderAndLeavesTheClientsBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string source;
  };
  const std::string v2Inet6 = "\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24"s + "\x20\x01\x0d\xb8"s +
                              std::string(11, '\0') + "\x09"s + "\x20\x01\x0d\xb8"s +
                              std::string(11, '\0') + "\x01"s + "\x9c\x42\x20\xfb"s;
  const Case cases[] = {
      {"v1 with the handshake in the same segment",
       {"PROXY TCP4 203.0.113.7 192.0.2.1 40001 8443\r\n" + kClientHello},
       "203.0.113.7:40001"},
      {"v1 split in three",
       {"PROXY TCP4 203.0", ".113.7 192.0.2.1 40001 8443\r", "\n" + kClientHello},
       "203.0.113.7:40001"},
      {"v2 IPv6 split after the fixed part",
       {v2Inet6.substr(0, 16), v2Inet6.substr(16) + kClientHello},
       "[2001:db8::9]:40002"},
      {"v2 IPv6 then the handshake later", {v2Inet6, kClientHello}, "[2001:db8::9]:40002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e = exchange(c.pieces, milliseconds(30), milliseconds(3000));
    ASSERT_FALSE(e.header.err) << e.header.err.message();
    ASSERT_TRUE(e.header.value.source);
    EXPECT_EQ(proxy::Format(*e.header.value.source), c.source);
    EXPECT_EQ(e.after, kClientHello);
  }
}

TEST(ReadProxyHeader, RefusesAMissingMalformedOrUnfinishedHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool close;
    std::string error;
  };
  const Case cases[] = {
      {"a TLS handshake straight away", {kClientHello}, true, "no PROXY protocol header"},
      {"a malformed line",
       {"PROXY TCP4 203.0.113.7 192.0.2.1 40001\r\n"},
       true,
       "PROXY v1: expected 5 fields"},
      {"closed halfway", {"PROXY TCP4 203.0.113.7"}, true, "PROXY header: EOF"},
      {"closed at once", {}, true, ErrClosedBeforeProxyHeader.message()},
      {"silent", {}, false, "PROXY header: timed out"},
      {"stalled halfway", {"PROXY TCP4 203.0.113.7"}, false, "PROXY header: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    Exchange e = exchange(c.pieces, milliseconds(10), milliseconds(200), c.close);
    EXPECT_EQ(e.header.err.message(), c.error);
    // The limit holds: a stalled peer does not keep the connection past it
    // by much (generously bounded for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  }
}

}  // namespace
}  // namespace lumatrace::server::streaming
