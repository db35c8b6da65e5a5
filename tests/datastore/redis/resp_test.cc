/*
 * Checks the RESP encoder and parser on fixed byte strings, without a server. Replies are
 * flattened to text by one helper, so a whole tree is compared with a single string. The parser
 * tests separate three outcomes: a finished reply with its byte count, input that needs more
 * bytes, and input that can never become valid. A reader loop depends on that split, since it
 * waits for more data on the second and gives up on the third.
 */
#include "datastore/redis/resp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumatrace::datastore::redis {
namespace {

using Status = Parser::Status;
using T = Reply::Type;

// A reply as one line of text, to compare whole trees at once.
std::string show(const Reply& r) {
  // Each type has its own mark, so values that are easily confused stay apart: an empty bulk
  // string is "$", a null one "nil", an empty array "[]" and a null array "*nil".
  std::string out;
  switch (r.type) {
    case T::kStatus:
      out = '+';
      out += r.str;
      break;
    case T::kError:
      out = '-';
      out += r.str;
      break;
    case T::kInteger:
      out = ':';
      out += std::to_string(r.integer);
      break;
    case T::kBulk:
      out = '$';
      out += r.str;
      break;
    case T::kNull:
      out = "nil";
      break;
    case T::kNullArray:
      out = "*nil";
      break;
    case T::kArray:
      out = '[';
      for (size_t i = 0; i < r.elements.size(); ++i) {
        if (i) out += ',';
        // Elements are rendered by the same function, so nesting shows up as nested brackets.
        out += show(r.elements[i]);
      }
      out += ']';
      break;
  }
  return out;
}

TEST(RespEncode, CommandsAreArraysOfBinarySafeBulkStrings) {
  std::string out;
  AppendCommand(out, {"PING"});
  EXPECT_EQ(out, "*1\r\n$4\r\nPING\r\n");

  out.clear();
  // The explicit length keeps the zero byte and the "b" after it; built from the bare literal, the
  // string would stop after three bytes.
  std::string payload("a\r\n\0b", 5);
  AppendCommand(out, {"PUBLISH", "tel_V_{VIN1}", payload, ""});
  // The length, 53, is given for the same reason: the expected text holds a zero byte. The empty
  // last argument still appears, as "$0" with an empty body.
  EXPECT_EQ(
      out, std::string("*4\r\n$7\r\nPUBLISH\r\n$12\r\ntel_V_{VIN1}\r\n$5\r\na\r\n\0b\r\n$0\r\n\r\n",
                       53));
}

TEST(RespParse, EveryReplyTypeFromCapturedBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The bulk string with CRLF and a zero byte inside shows that the declared length, not the first
  // CRLF, ends the payload: 4 header bytes, 4 of payload and 2 of CRLF make 10.
  const std::vector<Case> cases = {
      {"+OK\r\n", "+OK"},
      {"+PONG\r\n", "+PONG"},
      {"-WRONGPASS invalid username-password pair or user is disabled.\r\n",
       "-WRONGPASS invalid username-password pair or user is disabled."},
      {":0\r\n", ":0"},
      {":-42\r\n", ":-42"},
      {":9223372036854775807\r\n", ":9223372036854775807"},
      {"$0\r\n\r\n", "$"},
      {"$-1\r\n", "nil"},
      {std::string("$4\r\na\r\n\0\r\n", 10), std::string("$a\r\n\0", 5)},
      {"*-1\r\n", "*nil"},
      {"*0\r\n", "[]"},
      // ZRANGE answer.
      {"*2\r\n$1\r\nb\r\n$12\r\ntel_V_{VIN1}\r\n", "[$b,$tel_V_{VIN1}]"},
      // CLUSTER SLOTS shaped: nested arrays mixing integers and bulk strings.
      {"*1\r\n*3\r\n:0\r\n:5460\r\n*3\r\n$9\r\n127.0.0.1\r\n:7000\r\n$3\r\nabc\r\n",
       "[[:0,:5460,[$127.0.0.1,:7000,$abc]]]"},
      {"*3\r\n$-1\r\n-ERR x\r\n*-1\r\n", "[nil,-ERR x,*nil]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // One parser serves the full input and then all its prefixes, so no state may carry over from
    // one call to the next.
    Parser parser;
    Reply r;
    size_t consumed = 0;
    ASSERT_EQ(parser.Parse(c.in, r, consumed), Status::kDone) << parser.error().message();
    EXPECT_EQ(consumed, c.in.size());
    EXPECT_EQ(show(r), c.want);

    // Every strict prefix is incomplete, never an error or a wrong answer.
    for (size_t cut = 0; cut < c.in.size(); ++cut) {
      Reply part;
      size_t n = 0;
      // The cut at 0 covers empty input, which is also incomplete.
      EXPECT_EQ(parser.Parse(std::string_view(c.in).substr(0, cut), part, n), Status::kIncomplete)
          << "cut at " << cut;
    }
  }
}

TEST(RespParse, PipelinedRepliesAreTakenOneAtATimeInOrder) {
  std::string in = ":1\r\n+OK\r\n$3\r\nabc\r\n:2";
  Parser parser;
  std::vector<std::string> got;
  size_t pos = 0;
  for (;;) {
    Reply r;
    size_t consumed = 0;
    // The view starts after the replies already taken. They use 4, 5 and 9 bytes, so the last call
    // sees only ":2", which lacks its CRLF.
    auto status = parser.Parse(std::string_view(in).substr(pos), r, consumed);
    if (status != Status::kDone) {
      EXPECT_EQ(status, Status::kIncomplete);
      break;
    }
    got.push_back(show(r));
    pos += consumed;
  }
  EXPECT_EQ(got, (std::vector<std::string>{":1", "+OK", "$abc"}));
  EXPECT_EQ(in.substr(pos), ":2");
}

TEST(RespParse, MalformedAndOversizedRepliesAreErrors) {
  // Small limits keep the inputs short, and most cases sit just past one of them: 17 against 16
  // for a bulk string, 5 against 4 for an array.
  ParserLimits limits;
  limits.maxDepth = 3;
  limits.maxBulkLength = 16;
  limits.maxArrayLength = 4;
  limits.maxLineLength = 32;
  struct Case {
    std::string name;
    std::string in;
  };
  // Several inputs are cut short on purpose. "$17" has no payload and the long status line has no
  // CRLF, yet both must fail at once, not ask for more bytes.
  const std::vector<Case> cases = {
      {"unknown type byte", "!3\r\n"},
      {"line ended by CR alone", "+OK\rX"},
      {"integer with junk", ":12a\r\n"},
      {"integer overflow", ":99999999999999999999\r\n"},
      {"empty integer", ":\r\n"},
      {"integer with plus sign", ":+1\r\n"},
      {"negative bulk length", "$-2\r\n"},
      {"bulk longer than allowed", "$17\r\n"},
      {"huge bulk length", "$9223372036854775807\r\n"},
      {"bulk without its CRLF", "$3\r\nabcXY"},
      {"array longer than allowed", "*5\r\n"},
      {"negative array length", "*-5\r\n"},
      {"nesting deeper than allowed", "*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"},
      {"status line longer than allowed", std::string(1, '+').append(40, 'a')},
      {"unknown type inside an array", "*1\r\n?\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parser parser(limits);
    Reply r;
    size_t consumed = 0;
    EXPECT_EQ(parser.Parse(c.in, r, consumed), Status::kError);
    EXPECT_FALSE(parser.error().message().empty());
  }
  // The deepest nesting allowed still parses.
  Parser parser(limits);
  Reply r;
  size_t consumed = 0;
  // Three nested arrays fit a depth of 3, and the integer inside does not count as a further
  // level; the failing case above has four.
  EXPECT_EQ(parser.Parse("*1\r\n*1\r\n*1\r\n:1\r\n", r, consumed), Status::kDone);
}

TEST(RespParse, AnArrayCostsMemoryOnlyForElementsThatArrived) {
  // A server that declares a million elements and sends two.
  std::string in = "*1000000\r\n:1\r\n:2\r\n";
  Parser parser;
  Reply r;
  size_t consumed = 0;
  // Incomplete, not an error, so the default array limit has to admit a million elements.
  EXPECT_EQ(parser.Parse(in, r, consumed), Status::kIncomplete);
  // Two elements arrived; the bound of 3 leaves room for a slot opened for the next one.
  EXPECT_LE(r.elements.size(), 3u);
  // Capacity is checked as well, because reserving space for the declared count would not show in
  // the size.
  EXPECT_LT(r.elements.capacity(), 64u);
}

}  // namespace
}  // namespace lumatrace::datastore::redis
