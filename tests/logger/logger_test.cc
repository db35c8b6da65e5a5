// Behaviour of Logger handles: construction, suppression, levels, fields.
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "logger/sink_fixture.h"

// Counts how often it is formatted, to show that dropped lines are never built.
struct Counted {
  // Static because format() receives a const object and may see a copy; a test sets it to zero
  // before counting.
  static inline int formatted = 0;
};

// Parsing of the format spec is inherited from the string_view formatter; format() is replaced
// just to count the call before it delegates.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace lumatrace::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SinkTest;

constexpr char kEnv[] = "SUPPRESS_TLS_HANDSHAKE_ERROR_LOGGING";
constexpr char kHandshake[] = "http: TLS handshake error from 10.1.2.3:51234: EOF";
// JSON lines carry the pinned time with all nine fractional digits, while the text layout stops at
// whole seconds.
constexpr char kStamp[] = R"("time":"2024-03-05T07:08:09.123456789Z")";

// An empty `value` means the variable is unset, which is not the same as set to "". `filter` is
// compared just for the cases that are `ok`.
struct EnvCase {
  std::optional<std::string> value;
  bool ok;
  std::string filter;
};

// Six spellings turn suppression on and six turn it off. Case matters beyond those, so "tRUE"
// fails, and " true" shows that blanks are not trimmed. Unset means off, but an empty value is an
// error.
TEST_F(SinkTest, SuppressionVariableSpellings) {
  const std::string on = "http: TLS handshake error from";
  const EnvCase cases[] = {
      {std::nullopt, true, ""}, {"1", true, on},    {"t", true, on},     {"T", true, on},
      {"TRUE", true, on},       {"true", true, on}, {"True", true, on},  {"0", true, ""},
      {"f", true, ""},          {"F", true, ""},    {"FALSE", true, ""}, {"false", true, ""},
      {"False", true, ""},      {"", false, ""},    {"yes", false, ""},  {"tRUE", false, ""},
      {" true", false, ""},     {"2", false, ""},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv(kEnv, c.value->c_str(), 1);
    else
      unsetenv(kEnv);
    auto made = Logger::NewStructuredLogger("lumatrace", {}, nullptr);
    const std::string label = c.value ? "\"" + *c.value + "\"" : "unset";
    // ASSERT, because the branches below dereference made.value or *c.value according to c.ok. The
    // one case without a value is an accepted one, so the error branch can read *c.value.
    ASSERT_EQ(made.ok(), c.ok) << label;
    if (c.ok) {
      ASSERT_NE(made.value, nullptr);
      EXPECT_EQ(made.value->suppressionFilter(), c.filter) << label;
    } else {
      EXPECT_EQ(made.value, nullptr);
      EXPECT_THAT(made.err.message(), HasSubstr(kEnv)) << label;
      EXPECT_THAT(made.err.message(), HasSubstr("\"" + *c.value + "\"")) << label;
    }
  }
}

// Two handshake lines go in, one through textlog and one straight through Write, and the single
// expected line is the panic message between them. Its trailing newline stays part of the message
// and appears escaped in the JSON, next to the real newline that ends the line.
TEST_F(SinkTest, HandshakeLinesThroughTextLoggerAreDropped) {
  setenv(kEnv, "true", 1);
  auto log = MainLogger();
  UseJSON();
  textlog::SetOutput(log);
  textlog::Print(kHandshake);
  textlog::Print("http: panic serving 10.1.2.3:51234: boom");
  // The filter is found past the date prefix, and Write owns up to the
  // whole buffer even when it dropped it.
  const std::string line = std::string("2024/03/05 07:08:09 ") + kHandshake + "\n";
  EXPECT_EQ(log->Write(line), line.size());
  EXPECT_EQ(Output(),
            std::string(R"({"activity":true,"context":"lumatrace","level":"info",)") +
                R"("msg":"2024/03/05 07:08:09 http: panic serving 10.1.2.3:51234: boom\n",)" +
                kStamp + "}\n");
}

TEST_F(SinkTest, WithoutFilterHandshakeLinesAreWritten) {
  // The cast gives both list elements the type const char*; a bare nullptr next to a string
  // literal would leave the list's type undeducible.
  for (const char* value : {static_cast<const char*>(nullptr), "false"}) {
    if (value)
      setenv(kEnv, value, 1);
    else
      unsetenv(kEnv);
    auto log = MainLogger();
    textlog::SetOutput(log);
    textlog::Print(kHandshake);
    log->ActivityLog(kHandshake);
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0],
              HasSubstr(std::string("msg=\"2024/03/05 07:08:09 ") + kHandshake + "\\n\""));
  EXPECT_THAT(lines[1], HasSubstr(std::string("msg=\"") + kHandshake + "\""));
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_EQ(lines[3], lines[1]);
}

TEST_F(SinkTest, FilterAppliesByOperation) {
  setenv(kEnv, "1", 1);
  auto log = MainLogger();
  log->Log(ERROR, kHandshake);
  log->ActivityLog(kHandshake);
  log->ErrorLog(kHandshake, Error("x"));
  // Dropped because the format string itself holds the filter text, before any argument is put in.
  log->Printf("http: TLS handshake error from {}", "10.0.0.1:1");
  EXPECT_EQ(Output(), "");
  // Print and Println are never filtered; Printf looks only at its format.
  log->Print(kHandshake);
  // Println puts no newline into the message, so its line equals the one from Print.
  log->Println(kHandshake);
  log->Printf("{}", kHandshake);
  const std::string expected = std::string(R"(time="2024-03-05T07:08:09Z" level=info msg=")") +
                               kHandshake + "\" context=lumatrace";
  EXPECT_THAT(Lines(), ElementsAre(expected, expected, expected));
}

// Print puts a space between two operands only when neither is a string: 1 and 2 are separated,
// "a" and 1 are not, and true and the Error are, giving "a1 2btrue e". Println separates all
// operands. A message with spaces is quoted, x-007 is not, and an empty one leaves out msg
// altogether.
TEST_F(SinkTest, PrintJoinsLikeDefaultFormatting) {
  Entry base;
  // An empty base entry keeps the context field out of the lines, so the expectations show the
  // message alone.
  auto log = Logger::NewStructuredLogger("", {}, &base).value;
  log->Print("a", 1, 2, "b", true, Error("e"));
  log->Println("a", 1, 2, "b");
  log->Print();
  log->Printf("{}-{:03d}", "x", 7);
  EXPECT_THAT(Lines(), ElementsAre(R"(time="2024-03-05T07:08:09Z" level=info msg="a1 2btrue e")",
                                   R"(time="2024-03-05T07:08:09Z" level=info msg="a 1 2 b")",
                                   R"(time="2024-03-05T07:08:09Z" level=info)",
                                   R"(time="2024-03-05T07:08:09Z" level=info msg=x-007)"));
}

// Six calls give four lines: the values 5 and -1 match no log type and write nothing. The sink is
// set to debug so that the lowest type tested gets through. FATAL is not among them, since logging
// it ends the process.
TEST_F(SinkTest, LogMapsTypesToSinkLevels) {
  UseJSON();
  sink::SetLevel(Level::kDebug);
  auto log = MainLogger();
  log->Log(DEBUG, "d");
  log->Log(INFO, "i");
  log->Log(WARN, "w");
  log->Log(ERROR, "e");
  log->Log(static_cast<LogType>(5), "five");
  log->Log(static_cast<LogType>(-1), "minus_one");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  const char* levels[] = {"debug", "info", "warning", "error"};
  const char* messages[] = {"d", "i", "w", "e"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i], std::string(R"({"context":"lumatrace","level":")") + levels[i] +
                            R"(","msg":")" + messages[i] + "\"," + kStamp + "}");
  }
  // The type's own name is "warn", although the sink writes the level as "warning".
  EXPECT_EQ(LogTypeName(WARN), "warn");
}

// One logger is used throughout, so level changes must reach loggers that already exist. Of seven
// calls two are written: the debug line once the level is debug, and the error line while the
// level is error. At panic even errors are held back.
TEST_F(SinkTest, LevelFiltering) {
  auto log = MainLogger();
  log->Log(DEBUG, "hidden_at_info");
  sink::SetLevel(Level::kDebug);
  log->Log(DEBUG, "shown_at_debug");
  sink::SetLevel(Level::kError);
  log->ActivityLog("hidden_at_error");
  log->Log(WARN, "hidden_at_error");
  log->Print("hidden_at_error");
  log->ErrorLog("shown_at_error", Error("x"));
  sink::SetLevel(Level::kPanic);
  log->ErrorLog("hidden_at_panic", Error("x"));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=debug msg=shown_at_debug"));
  EXPECT_THAT(lines[1], HasSubstr("level=error msg=shown_at_error"));
}

TEST_F(SinkTest, PrintfBuildsNoTextForDroppedLines) {
  auto log = MainLogger();
  Counted::formatted = 0;
  sink::SetLevel(Level::kError);
  // Printf logs at info, so the error level drops this line; the discarding logger drops the next
  // one by itself.
  log->Printf("{}", Counted{});
  Logger::Discard()->Printf("{}", Counted{});
  EXPECT_EQ(Counted::formatted, 0);
  sink::SetLevel(Level::kInfo);
  log->Printf("{}", Counted{});
  // Exactly one, so a written line is formatted once and not again on the way to the output.
  EXPECT_EQ(Counted::formatted, 1);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(SinkTest, CallFieldsOverrideBaseForOneLine) {
  UseJSON();
  auto log = MainLogger();
  log->ActivityLog("a", {{"context", "streaming"}});
  // Back to "lumatrace": the field given with the previous call did not change the logger.
  log->ActivityLog("b");
  // "activity" and "error" are set last and win over a caller's field.
  log->ActivityLog("c", {{"activity", "no"}});
  log->ErrorLog("d", Error("real"), {{"error", "fake"}});
  EXPECT_THAT(Lines(),
              ElementsAre(std::string(R"({"activity":true,"context":"streaming","level":"info",)") +
                              R"("msg":"a",)" + kStamp + "}",
                          std::string(R"({"activity":true,"context":"lumatrace","level":"info",)") +
                              R"("msg":"b",)" + kStamp + "}",
                          std::string(R"({"activity":true,"context":"lumatrace","level":"info",)") +
                              R"("msg":"c",)" + kStamp + "}",
                          std::string(R"({"context":"lumatrace","error":"real","level":"error",)") +
                              R"("msg":"d",)" + kStamp + "}"));
}

TEST_F(SinkTest, ConstructionFieldsAndBaseEntry) {
  UseJSON();
  auto with_info =
      Logger::NewStructuredLogger("svc", {{"region", "eu"}, {"context", "x"}}, nullptr);
  ASSERT_TRUE(with_info.ok());
  with_info.value->Log(INFO, "one");
  // A given base entry is used as it is; the context argument is ignored.
  Entry base;
  // The number stays a number in JSON, 7 without quotes.
  base.fields.emplace("pid", 7);
  auto on_base = Logger::NewStructuredLogger("ignored", {{"role", "edge"}}, &base);
  ASSERT_TRUE(on_base.ok());
  on_base.value->Log(INFO, "two");
  EXPECT_THAT(Lines(), ElementsAre(std::string(R"({"context":"x","level":"info","msg":"one",)") +
                                       R"("region":"eu",)" + kStamp + "}",
                                   std::string(R"({"level":"info","msg":"two","pid":7,)") +
                                       R"("role":"edge",)" + kStamp + "}"));
}

TEST_F(SinkTest, DiscardWritesNothing) {
  auto log = Logger::Discard();
  // Discarding travels with the entry: a logger built on this one must stay silent too, even with
  // fields of its own.
  auto derived = Logger::NewStructuredLogger("x", {{"a", 1}}, &log->entry());
  ASSERT_TRUE(derived.ok());
  for (const auto& l : {log, derived.value}) {
    l->ActivityLog("a");
    l->ErrorLog("b", Error("c"));
    l->Log(ERROR, "d");
    l->Print("e");
    l->Printf("{}", "f");
    // Write reports the full two bytes of "g\n" although nothing is written, so a caller does not
    // take it for a short write.
    EXPECT_EQ(l->Write("g\n"), 2u);
  }
  EXPECT_EQ(Output(), "");
}

// A newline is added only where the message lacks one, so the second message does not produce a
// blank line. The check on Output() shows that this path goes around the sink's own output.
TEST_F(SinkTest, TextLoggerWithoutOutputUsesStderr) {
  textlog::SetOutput(nullptr);
  lumatrace::testing::DescriptorCapture err(STDERR_FILENO);
  textlog::Print("http: panic serving 1.2.3.4:5: boom");
  textlog::Print("already terminated\n");
  EXPECT_EQ(err.Contents(),
            "2024/03/05 07:08:09 http: panic serving 1.2.3.4:5: boom\n"
            "2024/03/05 07:08:09 already terminated\n");
  EXPECT_EQ(Output(), "");
}

struct LevelCase {
  const char* name;
  // Empty for names that ParseLevel must refuse.
  std::optional<Level> level;
};

// Needs no fixture, as it neither logs nor touches sink settings. "warn" and "WARNING" both name
// kWarning, while "warn " with its trailing blank is refused. The error text quotes the name as
// given, which makes such a blank visible.
TEST(ParseLevelTest, NamesWithoutRegardToCase) {
  const LevelCase cases[] = {
      {"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"Error", Level::kError},
      {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"info", Level::kInfo},
      {"DeBuG", Level::kDebug},  {"trace", Level::kTrace},     {"", std::nullopt},
      {"verbose", std::nullopt}, {"warn ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = ParseLevel(c.name);
    EXPECT_EQ(parsed.ok(), c.level.has_value()) << c.name;
    if (c.level) {
      EXPECT_EQ(parsed.value, *c.level) << c.name;
    } else {
      EXPECT_EQ(parsed.err.message(), std::string("not a valid log level: \"") + c.name + "\"");
    }
  }
  // The long form is the one given back, so a level parsed from "warn" prints as "warning".
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

}  // namespace
}  // namespace lumatrace::logger
