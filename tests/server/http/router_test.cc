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

// The redirect to a cleaned path repeats what the client sent, so nothing of
// it may reach the Location header or the HTML body as it came: a decoded
// CR/LF would start headers of the client's choosing, and markup would be
// reflected into the page. The Location must still lead back to the same
// route once the client's request is decoded again.
TEST(Router, RedirectCarriesNoClientBytesRaw) {
  http::Router router;
  const std::pair<std::string, std::string> cases[] = {
      {"/./x%0d%0aSet-Cookie:%20pwned=1", "/x\r\nSet-Cookie: pwned=1"},
      {"/./%22%3E%3Cscript%3Ealert(1)%3C/script%3E", "/\"><script>alert(1)</script>"},
      {"/./a%00b%7f%09c", std::string("/a\0b\x7f\tc", 7)},
      {"/./100%25%3Fq%23f", "/100%?q#f"},
      {"/./caf%C3%A9", "/caf\xc3\xa9"},
  };
  for (const auto& [target, clean] : cases) {
    SCOPED_TRACE(target);
    http::Request r;
    r.Method = "GET";
    http::ParseTarget(target, r.Path, r.RawQuery);
    RecordingWriter w;
    runSync(router.Serve(w, r));
    ASSERT_EQ(w.status, 301);
    std::string location(w.header["Location"]);
    for (unsigned char c : location) {
      EXPECT_TRUE(c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>')
          << "byte " << static_cast<int>(c) << " in " << location;
    }
    std::string path, query;
    http::ParseTarget(location, path, query);
    EXPECT_EQ(path, clean);
    EXPECT_EQ(query, "");
    EXPECT_EQ(w.body, "<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
  }
  // The query is repeated as the client sent it, but a quote or angle
  // bracket in it must not close the href either.
  http::Request r;
  r.Method = "GET";
  r.Path = "/./s";
  r.RawQuery = "a=\"><b>&c=%41";
  RecordingWriter w;
  runSync(router.Serve(w, r));
  EXPECT_EQ(w.header["Location"], "/s?a=%22%3E%3Cb%3E&c=%41");
  EXPECT_EQ(w.body, "<a href=\"/s?a=%22%3E%3Cb%3E&amp;c=%41\">Moved Permanently</a>.\n\n");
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
