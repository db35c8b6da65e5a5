// The JSON form of a notice: always a document the service can parse, with
// texts and parameter kinds preserved.
#include "reporting/notice.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace lumatrace::reporting {
namespace {

using logger::LogList;
using logger::LogObject;

// Parses with an error code, so a malformed body is reported with its text as a test failure
// instead of an exception. The value returned is then null, which callers have to expect.
boost::json::value Encode(const Notice& n) {
  boost::system::error_code ec;
  const std::string body = EncodeNotice(n, NoticeContext{"n", "1", "test", "host"});
  boost::json::value v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  return v;
}

TEST(NoticeTest, MessagesSurviveEncoding) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Invalid UTF-8 is replaced byte by byte, not once per broken sequence: the two bytes left of a
  // truncated character give two U+FFFD, the three of a surrogate half give three. The control
  // character row passes its length because a plain literal would end at the embedded NUL.
  const Case cases[] = {
      {"plain", "redis_err", "redis_err"},
      {"quotes and escapes", "say \"hi\" \\ now", "say \"hi\" \\ now"},
      {"control characters", std::string("a\nb\tc\x01\0d", 9), std::string("a\nb\tc\x01\0d", 9)},
      {"multibyte", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x97",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x97"},
      {"stray bytes", "bad\xff\xfe tail", "bad\xef\xbf\xbd\xef\xbf\xbd tail"},
      {"truncated sequence", "end\xe2\x82", "end\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate half", "x\xed\xa0\x80y", "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notice n = NewNotice("error", c.in, std::nullopt, SourceLocation::current());
    // The text serves as key and value, so parameter names are held to the same cleaning as
    // messages.
    n.Params[c.in] = c.in;
    auto v = Encode(n);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.at("errors").as_array().at(0).at("message").as_string(), c.want);
    EXPECT_EQ(v.at("params").at(c.want).as_string(), c.want);
  }
}

TEST(NoticeTest, ParamKindsAreKept) {
  Notice n = NewNotice("error", "m", std::nullopt, SourceLocation::current());
  n.Params["int"] = int64_t{-5};
  // The largest uint64 does not fit int64, so reading it back with as_uint64 shows it was neither
  // wrapped to -1 nor turned into a double.
  n.Params["uint"] = uint64_t{18446744073709551615u};
  n.Params["double"] = 2.5;
  n.Params["nan"] = std::numeric_limits<double>::quiet_NaN();
  n.Params["bool"] = true;
  n.Params["null"] = nullptr;
  n.Params["err"] = Error("boom");
  // An Error holding nothing must become null, not an empty string.
  n.Params["no_err"] = Error();
  n.Params["list"] = LogList{"a", int64_t{1}};
  n.Params["object"] = LogObject{{"k", "v"}};
  auto p = Encode(n).at("params").as_object();
  EXPECT_EQ(p.at("int").as_int64(), -5);
  EXPECT_EQ(p.at("uint").as_uint64(), 18446744073709551615u);
  EXPECT_DOUBLE_EQ(p.at("double").as_double(), 2.5);
  // Non-finite numbers read as in the JSON log line of the same event.
  EXPECT_EQ(p.at("nan").as_string(), "NaN");
  EXPECT_TRUE(p.at("bool").as_bool());
  EXPECT_TRUE(p.at("null").is_null());
  EXPECT_EQ(p.at("err").as_string(), "boom");
  EXPECT_TRUE(p.at("no_err").is_null());
  EXPECT_EQ(p.at("list"), boost::json::array({"a", 1}));
  EXPECT_EQ(p.at("object").at("k").as_string(), "v");
}

}  // namespace
}  // namespace lumatrace::reporting
