// Paths, routes, socket ids and the sliding-log limiter: the pure parts of
// the vehicle-facing server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "server/streaming/recording_writer.h"
#include "server/http/router.h"
#include "server/streaming/rate_limiter.h"
#include "server/streaming/server.h"

namespace lumatrace::server {
namespace {

using std::chrono::seconds;

using streaming_test::RecordingWriter;

// Routing is checked without a network: handlers only note that they ran, and a RecordingWriter
// keeps whatever the router answers itself. The limiter gets its times as arguments, so no test
// sleeps. This helper drives a coroutine to its end on an io_context of its own. It returns only
// once the work is done, so the operation may refer to the caller's locals, and an exception from
// the coroutine leaves through run() and fails the test.
void runSync(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

TEST(CleanPath, MatchesTheStandardMultiplexer) {
  // Dot segments and doubled slashes go, a ".." at the root stays at the root, a missing leading
  // slash is added, and a trailing slash is kept, so /status and /status/ remain different paths.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/status", "/status"},
      {"//a/../b", "/b"},
      {"/a/./b", "/a/b"},
      {"/a//b/", "/a/b/"},
      {"/..", "/"},
      {"/a/b/..", "/a/"},
      {"a/b", "/a/b"},
      {"/status/", "/status/"},
      {"/../../x", "/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CleanPath(in), want) << in;
}

TEST(Router, ExactPathsCatchAllAndRedirects) {
  http::Router router;
  std::string hit;
  router.Handle("/",
                [&](http::ResponseWriter& w, const http::Request&) -> boost::asio::awaitable<void> {
                  hit = "ws";
                  co_return;
                });
  router.Handle("/status",
                [&](http::ResponseWriter& w, const http::Request&) -> boost::asio::awaitable<void> {
                  hit = "status";
                  co_return;
                });
  struct Case {
    std::string method, path, query, hit;
    // 0 means that nothing was written: the handlers here never touch the writer, so any other
    // status is the router's own answer.
    int status;
    std::string location;
  };
  // "/status" matches only exactly, so "/status/" falls to the catch-all, and the method plays no
  // part. A path that cleaning changes is redirected before any handler runs: "//a/../status" with
  // query x=1 goes to "/status?x=1".
  const Case cases[] = {
      {"GET", "/status", "", "status", 0, ""},
      {"DELETE", "/status", "", "status", 0, ""},
      {"GET", "/status/", "", "ws", 0, ""},
      {"GET", "/anything/else", "", "ws", 0, ""},
      {"POST", "/", "", "ws", 0, ""},
      {"GET", "//a/../status", "x=1", "", 301, "/status?x=1"},
      {"POST", "/a/./b", "", "", 301, "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The handlers write to the one captured string, so a hit left from the case before would hide
    // that a redirect ran no handler.
    hit.clear();
    RecordingWriter w;
    http::Request r;
    r.Method = c.method;
    r.Path = c.path;
    r.RawQuery = c.query;
    runSync(router.Serve(w, r));
    EXPECT_EQ(hit, c.hit);
    EXPECT_EQ(w.status, c.status);
    if (!c.location.empty()) {
      EXPECT_EQ(w.header["Location"], c.location);
    }
  }
}

TEST(ParseTarget, DecodesPathAndKeepsRawQuery) {
  std::string path, query;
  http::ParseTarget("/a%20b/c?x=%41&y", path, query);
  EXPECT_EQ(path, "/a b/c");
  // The query stays encoded here and is decoded only on lookup, where %41 becomes A.
  EXPECT_EQ(query, "x=%41&y");
  http::Request r;
  r.RawQuery = query;
  EXPECT_EQ(r.QueryValue("x"), "A");
  // A key without "=" is present with an empty value, while an absent key gives nullopt.
  EXPECT_EQ(r.QueryValue("y"), "");
  EXPECT_EQ(r.QueryValue("z"), std::nullopt);
  // In the absolute form the scheme, host and port are dropped, and both outputs are overwritten.
  http::ParseTarget("http://host:1/p?q", path, query);
  EXPECT_EQ(path, "/p");
  EXPECT_EQ(query, "q");
}

TEST(SlidingLogLimiter, AcceptsUpToTheLimitPerWindow) {
  using Clock = streaming::SlidingLogLimiter::Clock;
  streaming::SlidingLogLimiter limiter(3, seconds(60));
  Clock::time_point t0{};
  // Three fit, the fourth inside the window is refused and not recorded.
  EXPECT_TRUE(limiter.Allow(t0));
  EXPECT_TRUE(limiter.Allow(t0 + seconds(10)));
  EXPECT_TRUE(limiter.Allow(t0 + seconds(20)));
  EXPECT_FALSE(limiter.Allow(t0 + seconds(59)));
  // The oldest (t0) is a full window back: replaced, and the next oldest is
  // now t0+10.
  EXPECT_TRUE(limiter.Allow(t0 + seconds(60)));
  // The log now holds t0+10, +20 and +60; the oldest is only 59 seconds back. One second later it
  // is exactly 60 back and makes room.
  EXPECT_FALSE(limiter.Allow(t0 + seconds(69)));
  EXPECT_TRUE(limiter.Allow(t0 + seconds(70)));
  EXPECT_TRUE(limiter.Allow(t0 + seconds(80)));
  // The log holds t0+60, +70 and +80, so the next place comes free at t0+120.
  EXPECT_FALSE(limiter.Allow(t0 + seconds(81)));

  // With a limit of 0 no call fits, however much time passes.
  streaming::SlidingLogLimiter none(0, seconds(1));
  EXPECT_FALSE(none.Allow(t0));
  EXPECT_FALSE(none.Allow(t0 + seconds(100)));
}

TEST(ParseUUID, AcceptsTheStandardTextForms) {
  const std::string canonical = "123e4567-e89b-12d3-a456-426614174000";
  // The last refused forms have the length of an accepted one, so length alone does not decide: a
  // "g" is no hex digit, "_" is no hyphen, and parentheses are not braces.
  const std::pair<std::string, bool> cases[] = {
      {canonical, true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"{" + canonical + "}", true},
      {"urn:uuid:" + canonical, true},
      {"123e4567e89b12d3a456426614174000", true},
      {"abc", false},
      {"", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"(" + canonical + ")", false},
  };
  for (const auto& [text, ok] : cases) {
    auto u = streaming::ParseUUID(text);
    ASSERT_EQ(u.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(boost::uuids::to_string(*u), canonical) << text;
    }
  }
}

TEST(BuildRequestContext, TakesAValidTxidElseAddsAFreshOne) {
  http::Request r;
  r.Method = "GET";
  r.Path = "/ws";
  r.Header.insert("X-TXID", "123e4567-e89b-12d3-a456-426614174000");
  r.Header.insert("X-Network-Interface", "cellular");
  r.Header.insert("User-Agent", "car/1");
  auto [info, id] = streaming::buildRequestContext(streaming::RequestContext{&r});
  EXPECT_EQ(boost::uuids::to_string(id), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(info.at("txid"), logger::LogValue("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_EQ(info.at("network_interface"), logger::LogValue("cellular"));
  EXPECT_EQ(info.at("user_agent"), logger::LogValue("car/1"));
  EXPECT_EQ(info.at("X-Forwarded-For"), logger::LogValue(""));
  EXPECT_EQ(info.at("method"), logger::LogValue("GET"));
  EXPECT_EQ(info.at("path"), logger::LogValue("/ws"));

  http::Request bad;
  bad.Header.insert("X-TXID", "abc");
  // The request is changed by this call: the fresh id is added to its headers.
  auto [badInfo, fresh] = streaming::buildRequestContext(streaming::RequestContext{&bad});
  std::vector<std::string> values;
  for (auto it = bad.Header.find("X-TXID"); it != bad.Header.end() && it->name_string() == "X-TXID";
       ++it) {
    values.emplace_back(it->value());
  }
  // Checked with ASSERT because the lines below index both entries. The unusable value stays, and
  // the fresh one follows it.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "abc");
  EXPECT_EQ(values[1], boost::uuids::to_string(fresh));
  EXPECT_EQ(fresh.version(), boost::uuids::uuid::version_random_number_based);

  auto [empty, other] = streaming::buildRequestContext(streaming::RequestContext{});
  EXPECT_TRUE(empty.empty());
  EXPECT_NE(other, fresh);
}

}  // namespace
}  // namespace lumatrace::server
