// The shared log capture itself: every suite reads the sink through it, so a
// capture that leaked its settings or misread lines would mislead them all.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string_view>

#include "support/log_capture.h"

namespace lumatrace::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(LogCapture, PutsLevelAndLayoutBackWhenItEnds) {
  {
    LogCapture json(LogCapture::Layout::kJSON);
    logger::sink::SetLevel(logger::Level::kDebug);
    json.logger()->ActivityLog("inside");
    const auto lines = json.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg(), "inside");
    EXPECT_EQ(lines[0].str("activity"), "true");
    EXPECT_EQ(lines[0].str("absent"), "");
  }
  EXPECT_EQ(logger::sink::GetLevel(), logger::Level::kInfo);
  LogCapture text;
  text.logger()->ActivityLog("after");
  EXPECT_THAT(text.Text(), StartsWith("time="));
  EXPECT_TRUE(text.Has("msg=after"));
}

TEST(LogCapture, LeavesAnUnfinishedLineOutOfTheParsedLines) {
  LogCapture capture(LogCapture::Layout::kJSON);
  capture.logger()->ActivityLog("whole");
  // The line is written by the sink's writer thread; it must be out before
  // the test writes beside it.
  logger::sink::Flush();
  constexpr std::string_view partial = R"({"msg":"half)";
  ASSERT_EQ(::write(capture.fd(), partial.data(), partial.size()),
            static_cast<ssize_t>(partial.size()));
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg(), "whole");
  EXPECT_THAT(capture.With("half"), IsEmpty());
  ASSERT_EQ(capture.TextLines().size(), 2u);
  EXPECT_EQ(capture.TextLines()[1], partial);
}

TEST(LogCapture, AFinishedLineThatIsNotJSONFailsTheTest) {
  LogCapture capture;
  capture.logger()->ActivityLog("plain");
  EXPECT_NONFATAL_FAILURE(capture.Lines(), "log line is not a JSON object");
}

TEST(LogCapture, WaitsForACountOfLinesWithinItsBound) {
  LogCapture capture(LogCapture::Layout::kJSON);
  EXPECT_FALSE(capture.WaitFor("never", 1, std::chrono::milliseconds(50)));
  capture.logger()->ActivityLog("twice");
  capture.logger()->ActivityLog("twice");
  EXPECT_TRUE(capture.WaitFor("twice", 2, std::chrono::milliseconds(50)));
  EXPECT_FALSE(capture.WaitFor("twice", 3, std::chrono::milliseconds(50)));
  EXPECT_TRUE(capture.WaitForText("\"msg\":\"twice\"", std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace lumatrace::testing
