// The I/O threads: a fault in a completion handler leaves its thread
// running.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "server/http/server.h"
#include "support/log_capture.h"

namespace lumatrace::server {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;

std::shared_ptr<logger::Logger> newLogger() {
  auto l = logger::Logger::NewStructuredLogger("lumatrace", {}, nullptr);
  EXPECT_TRUE(l.ok()) << l.err.message();
  return l.value;
}

// A composed operation runs its steps in completion handlers, outside any
// coroutine: what they throw leaves the I/O thread's run loop. The thread
// goes on serving its other work.
TEST(IoPool, AThrowingCompletionHandlerLeavesTheThreadRunning) {
  LogCapture log;
  logger::textlog::SetOutput(newLogger());
  http::IoPool pool(1);
  asio::post(pool.Next(), [] { throw std::length_error("field value too large"); });
  std::promise<void> ran;
  asio::post(pool.Next(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(log.WaitForText("fault in an I/O thread's completion handler: field value too large"))
      << log.Text();
}

}  // namespace
}  // namespace lumatrace::server
