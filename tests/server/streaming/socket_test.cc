// What a socket manager guarantees about its reply queue, without a device.
#include "server/streaming/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>

#include "server/streaming/detached_manager.h"
#include "support/log_capture.h"

namespace lumatrace::server {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using streaming_test::detachedManager;
using testing::LogCapture;

// Acknowledgements that find the reply queue full wait on the connection's
// own executor, and are dropped when the socket ends: nothing is left
// waiting on an ended socket, and none waits after it.
TEST(SocketManager, AcknowledgementsNeverWaitOnAnEndedSocket) {
  LogCapture log;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  // The writer's failed write arms the write deadline; a short one lets it
  // go idle within the test.
  auto m = detachedManager(io, tls, "id-1", milliseconds(50));
  auto record = std::make_shared<telemetry::Record>();
  record->Txid = "tx";

  for (size_t i = 0; i < streaming::kWriteQueueCapacity + 5; ++i) m->Acknowledge(record);
  io.run_for(milliseconds(200));
  EXPECT_FALSE(io.stopped()) << "the acknowledgements beyond the queue's room wait";
  io.restart();

  // The socket was never connected: the read fails at once and the loop ends.
  bool ended = false;
  asio::co_spawn(io, m->ProcessTelemetry(), [&](std::exception_ptr) { ended = true; });
  io.run_for(milliseconds(500));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(io.stopped()) << "something still waits on the ended socket";
  io.restart();

  m->Acknowledge(record);
  io.run_for(milliseconds(200));
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(log.Has("socket_disconnected"));
}

}  // namespace
}  // namespace lumatrace::server
