// Paths, routes and request targets of the HTTP layer.
#include "server/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <utility>

#include "server/streaming/recording_writer.h"

namespace lumatrace::server {
namespace {

using streaming_test::RecordingWriter;

void runSync(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

TEST(CleanPath, MatchesTheStandardMultiplexer) {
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
    int status;
    std::string location;
  };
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
  EXPECT_EQ(query, "x=%41&y");
  http::Request r;
  r.RawQuery = query;
  EXPECT_EQ(r.QueryValue("x"), "A");
  EXPECT_EQ(r.QueryValue("y"), "");
  EXPECT_EQ(r.QueryValue("z"), std::nullopt);
  http::ParseTarget("http://host:1/p?q", path, query);
  EXPECT_EQ(path, "/p");
  EXPECT_EQ(query, "q");
}

}  // namespace
}  // namespace lumatrace::server
