// The opening handshake's checks: what is not one is refused with its
// status, before anything is taken over.
#include "server/streaming/upgrade.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <utility>
#include <vector>

#include "server/streaming/recording_writer.h"
#include "server/streaming/server.h"
#include "support/log_capture.h"

namespace lumatrace::server {
namespace {

namespace asio = boost::asio;
using streaming_test::RecordingWriter;
using testing::LogCapture;

// Uses EXPECT_TRUE because gtest's ASSERT macros return void and cannot stand in a function that
// returns a value; a failure is recorded and the test goes on.
std::shared_ptr<logger::Logger> newLogger() {
  auto l = logger::Logger::NewStructuredLogger("lumatrace", {}, nullptr);
  EXPECT_TRUE(l.ok()) << l.err.message();
  return l.value;
}

// Only the logger, the request reporter and the socket registry are real; the other collaborators
// are null, so a test may use this server only on paths that do not need them.
std::shared_ptr<streaming::Server> newServer(std::shared_ptr<logger::Logger> logger) {
  return std::make_shared<streaming::Server>(
      nullptr,
      streaming::ServerDeps{logger, nullptr, std::make_shared<middleware::RequestReporter>(),
                            std::make_shared<streaming::SocketRegistry>(), nullptr},
      nullptr);
}

TEST(PromoteToWebsocket, RefusesWhatIsNotAnOpeningHandshake) {
  LogCapture log;
  auto server = newServer(newLogger());
  struct Case {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: accepted (and then fails: no connection to take over)
    unsigned version = 11;
  };
  // The baseline that each case changes in one respect. Since the "valid" row must pass with it,
  // the checks have to find Upgrade inside a comma-separated Connection list and compare
  // "WebSocket" without regard to case.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Host", "localhost"},
      {"Connection", "keep-alive, Upgrade"},
      {"Upgrade", "WebSocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Matches names exactly, case included, so a name must be spelled as in good; otherwise nothing
  // is removed and the case tests the valid handshake.
  auto without = [&](const std::string& name) {
    auto h = good;
    std::erase_if(h, [&](auto& p) { return p.first == name; });
    return h;
  };
  // Drops the old value before appending the new one, so the request never carries the header
  // twice.
  auto with = [&](const std::string& name, const std::string& value) {
    auto h = without(name);
    h.emplace_back(name, value);
    return h;
  };
  // The POST row keeps all the good headers, so its 405 comes from the method alone. The HTTP/1.0
  // row is the one that sets the last field, to 10; the others keep the default 11.
  const Case cases[] = {
      {"plain GET", "GET", {}, 400},
      {"no upgrade token", "GET", without("Connection"), 400},
      {"no websocket upgrade", "GET", with("Upgrade", "h2c"), 400},
      {"POST", "POST", good, 405},
      {"version 8", "GET", with("Sec-WebSocket-Version", "8"), 400},
      {"short key", "GET", with("Sec-WebSocket-Key", "c2hvcnQ="), 400},
      {"no key", "GET", without("Sec-WebSocket-Key"), 400},
      {"no Host", "GET", without("Host"), 400},
      {"HTTP/1.0", "GET", good, 400, 10},
      {"valid", "GET", good, 0},
      {"version list holding 13", "GET", with("Sec-WebSocket-Version", "13, 8"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.Method = c.method;
    r.Version = c.version;
    for (const auto& [k, v] : c.headers) r.Header.insert(k, v);
    RecordingWriter w;
    std::unique_ptr<streaming::WebSocket> ws;
    asio::io_context io;
    asio::co_spawn(io, server->promoteToWebsocket(w, r),
                   [&](std::exception_ptr e, std::unique_ptr<streaming::WebSocket> got) {
                     // ASSERT_FALSE leaves only this lambda; ws then stays null and the loop below
                     // still runs its checks.
                     ASSERT_FALSE(e);
                     ws = std::move(got);
                   });
    io.run();
    // Null for refused and accepted requests alike, so it cannot tell them apart; the recorded
    // status and the log line do that.
    EXPECT_EQ(ws, nullptr);
    if (c.status == 0) {
      // Accepted: no refusal is written, and the take-over is what fails.
      EXPECT_EQ(w.status, 0) << w.body;
      EXPECT_TRUE(log.WaitForText("websocket_promotion_error"));
      continue;
    }
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, http::StatusText(c.status));
    // Expected on every refusal, including those that have nothing to do with the version.
    EXPECT_EQ(w.header["Sec-Websocket-Version"], "13");
    // The capture is shared by the whole table, which is why the refused rows stand before the
    // accepted ones that log this line.
    EXPECT_FALSE(log.Has("websocket_promotion_error"));
  }
}

}  // namespace
}  // namespace lumatrace::server
