// What the writer leaves behind when it ends, on a real loopback socket that
// never finished its WebSocket handshake: every write fails at once.
#include "server/streaming/socket_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/log_capture.h"

namespace lumatrace::server::streaming {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using std::chrono::milliseconds;
using testing::LogCapture;

struct Connected {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  WebSocket ws{io, tls};
  asio::ip::tcp::socket peer{io};

  Connected() {
    beast::get_lowest_layer(ws).connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
};

// A writer whose write failed ends; its queue then refuses every sender at
// once instead of letting it wait for room, and the read loop's wait on the
// socket is cancelled after the short grace (not closed: closing is the
// read loop's own step), well before any write deadline.
TEST(SocketWriter, AFailedWriterReleasesItsSendersAndTheReadLoop) {
  LogCapture log(LogCapture::Layout::kJSON);
  Connected c;
  const std::string device = "DEVICE-1";
  const std::string socketID = "socket-1";
  SocketWriter writer(c.ws, std::chrono::seconds(30), *log.logger(), device, socketID);
  auto owner = std::make_shared<int>(0);

  for (size_t i = 0; i < kWriteQueueCapacity; ++i) {
    SocketMessage m;
    m.Txid = "tx-" + std::to_string(i);
    m.Msg = "reply";
    ASSERT_TRUE(writer.queue().try_send(error_code{}, std::move(m)));
  }
  std::optional<error_code> readWait;
  beast::get_lowest_layer(c.ws).async_wait(asio::ip::tcp::socket::wait_read,
                                           [&](error_code ec) { readWait = ec; });

  bool ended = false;
  std::optional<error_code> laterSender;
  asio::co_spawn(c.io, writer.run(owner), [&](std::exception_ptr) {
    ended = true;
    writer.finish();
    // The queue still holds the replies the writer did not take.
    writer.queue().async_send(error_code{}, SocketMessage{},
                              [&](error_code ec) { laterSender = ec; });
  });
  c.io.run_for(std::chrono::seconds(5));

  EXPECT_TRUE(ended);
  ASSERT_TRUE(laterSender.has_value()) << "a sender is left waiting on an ended writer";
  EXPECT_TRUE(*laterSender);
  ASSERT_TRUE(readWait.has_value()) << "the read loop's wait is left pending";
  EXPECT_EQ(*readWait, asio::error::operation_aborted);
  EXPECT_TRUE(beast::get_lowest_layer(c.ws).is_open());

  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].at("msg"), "socket_err");
  EXPECT_EQ(lines[0].at("txid"), "tx-0");
  EXPECT_EQ(lines[0].at("device_id"), "DEVICE-1");
}

// The grace holds the connection only weakly: once its owner is gone the
// read loop's socket is left alone.
TEST(SocketWriter, TheGraceKeepsNoEndedConnection) {
  Connected c;
  auto logger = logger::Logger::Discard();
  const std::string device = "DEVICE-1";
  const std::string socketID = "socket-1";
  SocketWriter writer(c.ws, std::chrono::seconds(30), *logger, device, socketID);
  auto owner = std::make_shared<int>(0);
  writer.queue().close();
  asio::co_spawn(c.io, writer.run(owner), [&](std::exception_ptr) {
    writer.finish();
    owner.reset();
  });
  std::optional<error_code> readWait;
  beast::get_lowest_layer(c.ws).async_wait(asio::ip::tcp::socket::wait_read,
                                           [&](error_code ec) { readWait = ec; });
  c.io.run_for(milliseconds(300));
  EXPECT_FALSE(readWait.has_value());
}

}  // namespace
}  // namespace lumatrace::server::streaming
