// The layer that lets a run of replies go out in one transport write, in
// order with the WebSocket layer's own writes, and hands up bytes read
// ahead before the transport's.
#include "server/streaming/held_write_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>
#include <vector>

#include "support/client_frame.h"

namespace lumatrace::server::streaming {
namespace {

using testing::clientFrame;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// The test transport with the one-try write that a flush uses. With
// `refuse`, every try says it would wait, so the flush goes on with the
// transport's asynchronous write.
struct NowStream : beast::test::basic_stream<asio::any_io_executor> {
  using beast::test::basic_stream<asio::any_io_executor>::basic_stream;
  bool refuse = false;
  size_t writeNow(const void* data, size_t size, error_code& ec, bool& wait) {
    ec = {};
    wait = refuse;
    if (refuse) return 0;
    return write_some(asio::buffer(data, size), ec);
  }
};

// A server WebSocket over the held layer, upgraded with a raw peer on the
// other end whose received bytes the tests read back.
template <class Transport = beast::test::stream>
struct BasicHeldSocket {
  asio::io_context ioc;
  beast::test::stream peer{ioc};
  // The device's side, for tests that read the frames back as messages.
  websocket::stream<beast::test::stream&> client{peer};
  websocket::stream<HeldWriteStream<Transport>> ws{ioc};

  BasicHeldSocket() {
    ws.next_layer().next_layer().connect(peer);
    error_code acceptEc, handshakeEc;
    ws.async_accept([&](error_code ec) { acceptEc = ec; });
    client.async_handshake("localhost", "/", [&](error_code ec) { handshakeEc = ec; });
    ioc.run();
    ioc.restart();
    EXPECT_FALSE(acceptEc) << acceptEc.message();
    EXPECT_FALSE(handshakeEc) << handshakeEc.message();
    ws.binary(true);
    // The peer's buffer now starts at the first frame the tests write.
    peer.clear();
    ws.next_layer().handover().followFrames();
  }

  HeldWriteStream<Transport>& layer() { return ws.next_layer(); }
  std::size_t writesBelow() { return layer().next_layer().nwrite(); }

  // The next whole message the server side reads; ec set on failure.
  std::string read(error_code& ec) {
    beast::flat_buffer buffer;
    ec = asio::error::would_block;
    ws.async_read(buffer, [&](error_code e, std::size_t) { ec = e; });
    ioc.run();
    ioc.restart();
    return beast::buffers_to_string(buffer.data());
  }

  error_code write(const std::string& payload) {
    error_code got = asio::error::would_block;
    ws.async_write(asio::buffer(payload), [&](error_code ec, std::size_t) { got = ec; });
    ioc.run();
    ioc.restart();
    return got;
  }
};

using HeldSocket = BasicHeldSocket<>;

std::string frame(unsigned char opcode, const std::string& payload) {
  return std::string(1, static_cast<char>(0x80 | opcode)) +
         std::string(1, static_cast<char>(payload.size())) + payload;
}

// The WebSocket layer's own writes pass straight through, one transport
// write each.
TEST(HeldWriteStream, WritesOfTheLayerAbovePassThrough) {
  HeldSocket s;
  const std::size_t writesBefore = s.writesBelow();
  for (const char* m : {"one", "two"}) {
    ASSERT_FALSE(s.write(m));
  }
  EXPECT_EQ(s.peer.str(), frame(2, "one") + frame(2, "two"));
  EXPECT_EQ(s.writesBelow(), writesBefore + 2);
  EXPECT_EQ(s.layer().heldBytes(), 0u);
}

// The writer waits for a control frame of the WebSocket layer that is on
// its way (a pong): its frames follow the control frame, never cut into it.
TEST(HeldWriteStream, TheWriterWaitsForAControlFrameOnItsWay) {
  BasicHeldSocket<NowStream> s;
  bool idle = false;
  s.layer().async_wait_idle([&](error_code) { idle = true; });
  s.ioc.run();
  s.ioc.restart();
  EXPECT_TRUE(idle) << "nothing in flight: no wait";

  error_code pingEc = asio::error::would_block;
  s.ws.async_ping({}, [&](error_code ec) { pingEc = ec; });
  ASSERT_TRUE(s.layer().writing());
  idle = false;
  std::string seenAtWake;
  s.layer().async_wait_idle([&](error_code) {
    idle = true;
    seenAtWake = s.peer.str();
    s.layer().holdDataFrame(true, "after");
    error_code ec;
    EXPECT_TRUE(s.layer().flushNow(ec));
    EXPECT_FALSE(ec) << ec.message();
  });
  EXPECT_FALSE(idle);
  s.ioc.run();
  s.ioc.restart();
  ASSERT_FALSE(pingEc) << pingEc.message();
  ASSERT_TRUE(idle);
  EXPECT_EQ(seenAtWake, frame(9, "")) << "woken before the ping was written";
  EXPECT_EQ(s.peer.str(), frame(9, "") + frame(2, "after"));
}

// The read loop waits on the socket only when the WebSocket layer holds
// nothing unread: a second message that came in the same read as the first
// must keep it reading, or that message would wait for the device's next.
TEST(HeldWriteStream, SaysWhenEverythingHandedUpHasBeenRead) {
  HeldSocket s;
  EXPECT_TRUE(s.layer().handedUpAllRead(0));
  {
    HeldWriteStream<beast::test::stream> handshaking(s.ioc);
    EXPECT_FALSE(handshaking.handedUpAllRead(0)) << "bytes before the frames are not followed";
  }
  const std::string two = clientFrame("one") + clientFrame("two");
  s.peer.write_some(asio::buffer(two));
  uint64_t read = 0;
  auto readOne = [&] {
    error_code ec;
    std::string message = s.read(ec);
    EXPECT_FALSE(ec) << ec.message();
    ++read;
    return message;
  };
  EXPECT_EQ(readOne(), "one");
  EXPECT_FALSE(s.layer().handedUpAllRead(read)) << "the second message was taken with the first";
  EXPECT_EQ(readOne(), "two");
  EXPECT_TRUE(s.layer().handedUpAllRead(read));

  // A ping right behind a message is still the layer's to answer.
  const std::string withPing = clientFrame("three") + clientFrame("", 0x89);
  s.peer.write_some(asio::buffer(withPing));
  EXPECT_EQ(readOne(), "three");
  EXPECT_FALSE(s.layer().handedUpAllRead(read));

  // Read-ahead bytes not yet handed up count as unread.
  s.layer().readAhead().unread(clientFrame("four"));
  EXPECT_FALSE(s.layer().handedUpAllRead(read));
  EXPECT_EQ(readOne(), "four");
  EXPECT_TRUE(s.layer().handedUpAllRead(read));
}

// Bytes read ahead of the upgrade come first, however small the reads that
// take them, and the transport's bytes follow them.
TEST(HeldWriteStream, ReadAheadBytesAreReadBeforeTheTransport) {
  HeldSocket s;
  const std::string big(3000, 'a');
  s.layer().readAhead().unread(clientFrame(big) + clientFrame("b"));
  const std::string third = clientFrame("c");
  s.peer.write_some(asio::buffer(third));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    error_code ec;
    got.push_back(s.read(ec));
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_EQ(got, (std::vector<std::string>{big, "b", "c"}));
  EXPECT_EQ(s.layer().readAhead().bytes(), 0u);
}

// Frames built by the layer itself, read back by a WebSocket client: every
// length form, binary and text, several in one flush.
TEST(HeldWriteStream, FramesItBuildsReadBackAsTheMessagesGiven) {
  BasicHeldSocket<NowStream> s;
  auto& client = s.client;
  struct Case {
    size_t size;
    bool binary;
  };
  const std::vector<Case> cases = {{0, true},     {5, false},     {125, true},  {126, true},
                                   {65535, true}, {65536, false}, {70000, true}};
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    std::string payload(c.size, c.binary ? '\xfe' : 't');
    for (size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
    s.layer().holdDataFrame(c.binary, payload);
    sent.push_back(payload);
  }
  error_code ec;
  ASSERT_TRUE(s.layer().flushNow(ec));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(s.layer().heldBytes(), 0u);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].size);
    beast::flat_buffer buffer;
    client.read(buffer, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(client.got_binary(), cases[i].binary);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), sent[i]);
  }
}

// A flush the transport makes wait: a control frame the WebSocket layer
// writes meanwhile (its pong, its close) is not mixed into the flushed bytes
// but follows them, and both writes complete.
TEST(HeldWriteStream, AControlFrameWrittenDuringAWaitingFlushFollowsIt) {
  BasicHeldSocket<NowStream> s;
  s.layer().next_layer().refuse = true;
  s.layer().holdDataFrame(true, "one");
  s.layer().holdDataFrame(true, "two");
  error_code ec;
  ASSERT_FALSE(s.layer().flushNow(ec)) << "the transport said it would wait";
  EXPECT_FALSE(s.layer().writing());

  error_code flushEc = asio::error::would_block, pingEc = asio::error::would_block;
  s.layer().async_flush([&](error_code e) { flushEc = e; });
  EXPECT_TRUE(s.layer().writing());
  s.ws.async_ping({}, [&](error_code e) { pingEc = e; });
  s.ioc.run();
  s.ioc.restart();
  EXPECT_FALSE(flushEc) << flushEc.message();
  EXPECT_FALSE(pingEc) << pingEc.message();
  EXPECT_EQ(s.peer.str(), frame(2, "one") + frame(2, "two") + frame(9, ""));
  EXPECT_FALSE(s.layer().writing());
  EXPECT_EQ(s.layer().heldBytes(), 0u);
}

TEST(HeldWriteStream, AFlushOnAClosedTransportFailsAndLetsGoOfItsBytes) {
  BasicHeldSocket<NowStream> s;
  s.layer().holdDataFrame(true, "lost");
  s.layer().next_layer().close();
  error_code ec;
  EXPECT_TRUE(s.layer().flushNow(ec));
  EXPECT_TRUE(ec);
  EXPECT_EQ(s.layer().heldBytes(), 0u);
  EXPECT_EQ(s.peer.str(), "");
}

}  // namespace
}  // namespace lumatrace::server::streaming
