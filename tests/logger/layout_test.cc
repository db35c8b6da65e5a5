// Byte-exact forms of the three line layouts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include "logger/log_capture.h"
#include "logger/logger.h"

namespace lumatrace::logger {
namespace {

using testing::SinkTest;

// Fields of every kind a caller passes, including the three names that clash
// with the fixed members.
LogInfo mixedFields() {
  // Keys are given out of order, at the top level and inside "nested", so the expected lines show
  // the layouts sorting them. The "big" value is 18446744073709551615, beyond the range of
  // int64_t, so it has to be carried as unsigned to print right.
  return LogInfo{
      {"vin", "V1"},
      {"count", 42},
      {"neg", -7},
      {"big", std::numeric_limits<uint64_t>::max()},
      {"ratio", 1.5},
      {"ok", false},
      {"nothing", nullptr},
      {"list", LogList{1, "a"}},
      {"nested", LogObject{{"z", 1}, {"a", LogObject{{"k", "<&>"}}}}},
      {"time", "t"},
      {"msg", "m"},
      {"level", "l"},
  };
}

TEST_F(SinkTest, JSONActivityLineIsSortedCompactAndRenamesClashes) {
  UseJSON();
  MainLogger()->ActivityLog("socket_connected", mixedFields());
  EXPECT_EQ(
      Output(),
      R"({"activity":true,"big":18446744073709551615,"context":"lumatrace","count":42,)"
      R"("fields.level":"l","fields.msg":"m","fields.time":"t","level":"info",)"
      R"("list":[1,"a"],"msg":"socket_connected","neg":-7,)"
      R"("nested":{"a":{"k":"\u003c\u0026\u003e"},"z":1},"nothing":null,"ok":false,"ratio":1.5,)"
      R"("time":"2024-03-05T07:08:09.123456789Z","vin":"V1"})"
      "\n");
}

// An Error built without a message still yields the "error" member, as null, so the key is there
// in both lines. The "attempt" field is part of the first call alone and must not show up in the
// second line.
TEST_F(SinkTest, JSONErrorLineCarriesMessageOrNull) {
  UseJSON();
  auto log = MainLogger();
  log->ErrorLog("redis_err", Error("dial tcp 127.0.0.1:6379: refused"), {{"attempt", 3}});
  log->ErrorLog("redis_err", Error());
  EXPECT_THAT(Lines(), ::testing::ElementsAre(
                           R"({"attempt":3,"context":"lumatrace",)"
                           R"("error":"dial tcp 127.0.0.1:6379: refused","level":"error",)"
                           R"("msg":"redis_err","time":"2024-03-05T07:08:09.123456789Z"})",
                           R"({"context":"lumatrace","error":null,"level":"error",)"
                           R"("msg":"redis_err","time":"2024-03-05T07:08:09.123456789Z"})"));
}

// An error inside an object is written as its bare message string and an empty one as null, the
// same as at the top level. The substring match keeps this test apart from the rest of the line.
TEST_F(SinkTest, JSONNestedErrorIsItsMessage) {
  UseJSON();
  MainLogger()->Log(INFO, "e", {{"m", LogObject{{"inner", Error("bad")}, {"none", Error()}}}});
  EXPECT_THAT(Output(), ::testing::HasSubstr(R"("m":{"inner":"bad","none":null})"));
}

// Here time, level and msg lead in a fixed order and the other members follow sorted, "activity"
// among them. Time stops at whole seconds, where the JSON line of the same instant has
// nanoseconds. The list, the map and <nil> are quoted because of the spaces, brackets and colons
// they hold.
TEST_F(SinkTest, TextLineQuotesWhatNeedsIt) {
  MainLogger()->ActivityLog("socket_connected", mixedFields());
  EXPECT_EQ(Output(),
            R"(time="2024-03-05T07:08:09Z" level=info msg=socket_connected activity=true )"
            R"(big=18446744073709551615 context=lumatrace count=42 fields.level=l fields.msg=m )"
            R"(fields.time=t list="[1 a]" neg=-7 nested="map[a:map[k:<&>] z:1]" )"
            R"(nothing="<nil>" ok=false ratio=1.5 vin=V1)"
            "\n");
}

// With an empty message the msg member is left out altogether, unlike an empty field value, which
// is written as a bare key and equals sign. An Error without a message prints as "<nil>", in
// quotes.
TEST_F(SinkTest, TextErrorAndEmptyMessage) {
  auto log = MainLogger();
  log->ErrorLog("", Error("connection reset by peer"));
  log->ErrorLog("redis_err", Error());
  EXPECT_THAT(Lines(),
              ::testing::ElementsAre(R"(time="2024-03-05T07:08:09Z" level=error context=lumatrace )"
                                     R"(error="connection reset by peer")",
                                     R"(time="2024-03-05T07:08:09Z" level=error msg=redis_err )"
                                     R"(context=lumatrace error="<nil>")"));
}

// What `written` holds differs by test: the whole k=... member in the text test, the quoted JSON
// literal in JSONStringEscapes, and the bare escape without quotes in JSONEscapesAtEveryOffset.
struct QuoteCase {
  std::string value;
  std::string written;
};

TEST_F(SinkTest, TextValueQuoting) {
  const QuoteCase cases[] = {
      {"", "k="},
      {"abc-._/@^+XYZ09", "k=abc-._/@^+XYZ09"},
      {"a b", R"(k="a b")"},
      {"a=b", R"(k="a=b")"},
      {"host:443", R"(k="host:443")"},
      {R"(say "hi")", R"(k="say \"hi\"")"},
      {R"(back\slash)", R"(k="back\\slash")"},
      {"tab\there\n", R"(k="tab\there\n")"},
      {"\a\b\f\v\r", R"(k="\a\b\f\v\r")"},
      {std::string("\x01\x1f\x7f", 3), R"(k="\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "k=\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "k=\"\xf0\x9f\x98\x80\""},
      {"bad\xff", R"(k="bad\xff")"},
      {"\xe2\x82", R"(k="\xe2\x82")"},
      {"nb\xc2\xa0sp", R"(k="nb\u00a0sp")"},
      {"\xc2\x85", R"(k="\u0085")"},
      {"\xef\xbb\xbf", R"(k="\ufeff")"},
      {"\xf3\xa0\x80\x81", R"(k="\U000e0001")"},
  };
  // Passing "context" here replaces the value the main logger would add. It sorts before "k", and
  // the empty message drops out, so each line is one constant prefix followed by the member under
  // test.
  auto log = MainLogger();
  for (const auto& c : cases) log->Log(INFO, "", {{"k", c.value}, {"context", "c"}});
  const auto lines = Lines();
  // Line i belongs to case i as long as no value splits a line, which holds because newlines
  // inside values are escaped. The assertion stops the test before a wrong count could make the
  // loop compare or index past the end.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], R"(time="2024-03-05T07:08:09Z" level=info context=c )" + cases[i].written)
        << "value #" << i;
  }
}

// Write logs at info level and marks the line as activity, like ActivityLog. The trailing newline
// stays part of the message in this layout and shows up as \n inside the quotes.
TEST_F(SinkTest, TextMessageIsQuotedLikeValues) {
  MainLogger()->Write("2024/03/05 07:08:09 http: panic serving 1.2.3.4:5: boom\n");
  EXPECT_EQ(Output(), R"(time="2024-03-05T07:08:09Z" level=info )"
                      R"(msg="2024/03/05 07:08:09 http: panic serving 1.2.3.4:5: boom\n" )"
                      "activity=true context=lumatrace\n");
}

TEST_F(SinkTest, JSONStringEscapes) {
  const QuoteCase cases[] = {
      {"<>&", R"("\u003c\u003e\u0026")"},
      {R"(q"b\)", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
  };
  UseJSON();
  // A logger made from an empty entry adds no context, so the lines hold just the field under test
  // and the fixed members. The empty message is still written in JSON, as "msg":"".
  Entry base;
  auto plain = Logger::NewStructuredLogger("", {}, &base).value;
  for (const auto& c : cases) plain->Log(INFO, "", {{"k", c.value}});
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], R"({"k":)" + cases[i].written +
                            R"(,"level":"info","msg":"","time":"2024-03-05T07:08:09.123456789Z"})")
        << "value #" << i;
  }
}

// Strings are scanned eight bytes at a time with a padded tail; a byte that
// needs escaping must be caught at every offset of a word and of the tail.
TEST_F(SinkTest, JSONEscapesAtEveryOffset) {
  // The last three must come through unchanged: a valid two-byte character, and the space and
  // tilde at either end of printable ASCII. The space sits right above 0x1f, which must be
  // escaped, so an off-by-one in the range check shows.
  const QuoteCase specials[] = {
      {"<", R"(\u003c)"},    {"\"", R"(\")"},          {"\\", R"(\\)"}, {"\x1f", R"(\u001f)"},
      {"\xff", R"(\ufffd)"}, {"\xc3\xa9", "\xc3\xa9"}, {" ", " "},      {"~", "~"},
  };
  UseJSON();
  Entry base;
  auto log = Logger::NewStructuredLogger("", {}, &base).value;
  std::vector<std::string> expected;
  // Lengths 1 to 20 cover strings shorter than a word, exact multiples of eight, and one or two
  // words plus a tail. With len 10 and at 9, for example, nine 'a's come first and the special
  // lands in the tail, as its second byte. That makes 210 positions with eight specials each, 1680
  // lines in all.
  for (size_t len = 1; len <= 20; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (const auto& sp : specials) {
        log->Log(INFO, std::string(at, 'a') + sp.value + std::string(len - at - 1, 'b'));
        expected.push_back(R"({"level":"info","msg":")" + std::string(at, 'a') + sp.written +
                           std::string(len - at - 1, 'b') +
                           R"(","time":"2024-03-05T07:08:09.123456789Z"})");
      }
    }
  }
  EXPECT_EQ(Lines(), expected);
}

struct NumberCase {
  LogValue value;
  std::string json;
  std::string text;
};

// JSON keeps plain decimals from 0.000001 up to 1e20 and uses an exponent for 1e-7 and 1e21, while
// text already switches at 0.00001 and 1234567. Floats must be printed at their own precision:
// 0.1f widened to double would read 0.10000000149011612. NaN and the infinities have no JSON
// number form, so they become strings.
TEST_F(SinkTest, NumbersInBothLayouts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {3.0, "3", "3"},
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {-2.25, "-2.25", "-2.25"},
      {1e-7, "1e-07", "1e-07"},
      {1e-6, "0.000001", "1e-06"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {123456.0, "123456", "123456"},
      {1234567.0, "1234567", "1.234567e+06"},
      {1e20, "100000000000000000000", "1e+20"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {0.1f, "0.1", "0.1"},
      {1e-7f, "1e-07", "1e-07"},
      {16777216.0f, "16777216", "1.6777216e+07"},
      {nan, R"("NaN")", "NaN"},
      {inf, R"("+Inf")", "+Inf"},
      {-inf, R"("-Inf")", "-Inf"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808", "-9223372036854775808"},
      {uint8_t{255}, "255", "255"},
      {true, "true", "true"},
  };
  Entry base;
  auto log = Logger::NewStructuredLogger("", {}, &base).value;
  for (const auto& c : cases) log->Log(INFO, "n", {{"v", c.value}});
  UseJSON();
  for (const auto& c : cases) log->Log(INFO, "n", {{"v", c.value}});
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i], R"(time="2024-03-05T07:08:09Z" level=info msg=n v=)" + cases[i].text)
        << "case #" << i;
    EXPECT_EQ(lines[std::size(cases) + i],
              R"({"level":"info","msg":"n","time":"2024-03-05T07:08:09.123456789Z","v":)" +
                  cases[i].json + "}")
        << "case #" << i;
  }
}

// Inside a collection strings are not quoted one by one, so "x y" reads like two elements; the
// quotes go around the whole value. The cast makes the last field a null C string instead of a
// plain nullptr, and it must print as <nil> too.
TEST_F(SinkTest, PlainRenderingOfCollections) {
  Entry base;
  auto log = Logger::NewStructuredLogger("", {}, &base).value;
  log->Log(INFO, "c",
           {{"empty_list", LogList{}},
            {"empty_map", LogObject{}},
            {"mixed", LogList{nullptr, true, 2.5, "x y", Error("e"), Error(), LogList{1, 2}}},
            {"unsorted", LogObject{{"b", "2"}, {"a", LogList{"x"}}}},
            {"unset_text", static_cast<const char*>(nullptr)}});
  EXPECT_EQ(Output(),
            R"(time="2024-03-05T07:08:09Z" level=info msg=c empty_list="[]" empty_map="map[]" )"
            R"(mixed="[<nil> true 2.5 x y e <nil> [1 2]]" unset_text="<nil>" )"
            R"(unsorted="map[a:[x] b:2]")"
            "\n");
}

// `tz` is a POSIX TZ string, whose sign is the reverse of the printed offset: EST5 is -05:00 and
// IST-5:30 is +05:30.
struct TimeCase {
  const char* tz;
  std::chrono::nanoseconds fraction;
  std::string json_time;
  std::string text_time;
};

// JSON drops trailing zeros of the fraction, so 120000000 ns reads .12 and zero leaves no point at
// all. Text cuts the fraction without rounding: 999999999 ns still shows second 09. In the last
// case 07:08 UTC less 9:30 falls on the evening before, so the date has to change as well.
TEST_F(SinkTest, TimeMembersInLocalTime) {
  using std::chrono::nanoseconds;
  const TimeCase cases[] = {
      {"UTC", nanoseconds{0}, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
      {"UTC", nanoseconds{120000000}, "2024-03-05T07:08:09.12Z", "2024-03-05T07:08:09Z"},
      {"UTC", nanoseconds{1}, "2024-03-05T07:08:09.000000001Z", "2024-03-05T07:08:09Z"},
      {"EST5", nanoseconds{500000000}, "2024-03-05T02:08:09.5-05:00", "2024-03-05T02:08:09-05:00"},
      {"IST-5:30", nanoseconds{0}, "2024-03-05T12:38:09+05:30", "2024-03-05T12:38:09+05:30"},
      {"<-0930>9:30", nanoseconds{999999999}, "2024-03-04T21:38:09.999999999-09:30",
       "2024-03-04T21:38:09-09:30"},
  };
  Entry base;
  auto log = Logger::NewStructuredLogger("", {}, &base).value;
  // The default fixed time has a fraction of its own; flooring it lets each case add exactly the
  // one it names.
  const auto whole = std::chrono::floor<std::chrono::seconds>(testing::DefaultFixedTime());
  for (const auto& c : cases) {
    testing::fixed_now = whole + c.fraction;
    testing::SetTimeZone(c.tz);
    UseJSON();
    log->Log(INFO, "t");
    // The layout is shared by all loggers of the sink, so switching it through the discarding
    // logger changes what `log` writes next.
    Logger::Discard()->SetJSONFormatter(false);
    log->Log(INFO, "t");
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[2 * i], R"({"level":"info","msg":"t","time":")" + cases[i].json_time + "\"}")
        << cases[i].tz;
    EXPECT_EQ(lines[2 * i + 1], "time=\"" + cases[i].text_time + "\" level=info msg=t")
        << cases[i].tz;
  }
}

// The coloured layout counts seconds from process start, which a fixed clock
// cannot know; the counter is matched by shape and everything else exactly.
TEST_F(SinkTest, ColorLayoutShape) {
  sink::SetClock(nullptr);
  auto log = MainLogger();
  // Choosing this formatter also moves the output to stdout, so the descriptor is set back to the
  // capture file afterwards; in the other order the lines would miss it.
  log->SetColorFormatter(true);
  sink::SetOutputFd(out_->fd());
  log->Write("short line\n");
  log->Log(WARN, "caf\xc3\xa9", {{"k", "a b"}});
  log->ErrorLog("e", Error());
  // The level has to come down before the DEBUG line is logged, or the count of four would not be
  // reached.
  sink::SetLevel(Level::kDebug);
  log->Log(DEBUG, std::string(50, 'x'));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  // The four digits and closing bracket keep the pattern from matching colour codes such as
  // \x1b[36m, which also contain an opening bracket.
  const std::regex counter(R"(\[\d{4}\] )");
  std::vector<std::string> masked;
  for (const auto& l : lines) masked.push_back(std::regex_replace(l, counter, "[NNNN] "));
  // Messages are padded to 44 columns, then two spaces follow: "short line" is 10 long and gets
  // 34. Padding counts characters, not bytes, so the five bytes of "café" get 40. The 50 x's of
  // the last line exceed the width and are neither padded nor cut.
  EXPECT_EQ(masked[0], "\x1b[36mINFO\x1b[0m[NNNN] short line" + std::string(34, ' ') +
                           "  \x1b[36mactivity\x1b[0m=true \x1b[36mcontext\x1b[0m=lumatrace");
  EXPECT_EQ(masked[1], "\x1b[33mWARN\x1b[0m[NNNN] caf\xc3\xa9" + std::string(40, ' ') +
                           "  \x1b[33mcontext\x1b[0m=lumatrace \x1b[33mk\x1b[0m=\"a b\"");
  EXPECT_EQ(masked[2], "\x1b[31mERRO\x1b[0m[NNNN] e" + std::string(43, ' ') +
                           "  \x1b[31mcontext\x1b[0m=lumatrace \x1b[31merror\x1b[0m=\"<nil>\"");
  EXPECT_EQ(masked[3], "\x1b[37mDEBU\x1b[0m[NNNN] " + std::string(50, 'x') +
                           "  \x1b[37mcontext\x1b[0m=lumatrace");
}

// Passing false still moves the output, and the line comes out in the plain text layout.
// Descriptor 1 is swapped for a memory file meanwhile, with a duplicate kept to restore it.
TEST_F(SinkTest, ColorFormatterMovesOutputToStdout) {
  testing::MemFile stdout_file;
  const int saved = dup(STDOUT_FILENO);
  dup2(stdout_file.fd(), STDOUT_FILENO);
  auto log = MainLogger();
  log->SetColorFormatter(false);
  log->ActivityLog("to_stdout");
  // The writer resolves descriptor 1 when it writes, so the line must be out
  // before 1 is pointed back.
  sink::Flush();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // The sink is still aimed at stdout after the formatter call, so it is handed back to the
  // fixture's file. That file must be empty, which shows the line went to stdout instead of to
  // both.
  sink::SetOutputFd(out_->fd());
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(stdout_file.Contents(),
            "time=\"2024-03-05T07:08:09Z\" level=info msg=to_stdout activity=true "
            "context=lumatrace\n");
}

}  // namespace
}  // namespace lumatrace::logger
