// The shared sink under load and when things go wrong: whole lines from many
// threads, the failure texts, and the exit of fatal lines.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "logger/sink_fixture.h"

namespace lumatrace::logger {
namespace {

using ::testing::HasSubstr;
using testing::SinkTest;

// Lines far larger than a pipe's atomic-write size, written from several
// threads into a pipe that a reader drains slowly enough for the kernel to
// split writes: only the sink's lock keeps them whole.
TEST_F(SinkTest, ConcurrentWritersProduceWholeLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[1024];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  sink::SetOutputFd(fds[1]);
  UseJSON();
  auto log = MainLogger();
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string payload(10000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        log->ActivityLog("burst", {{"thread", t}, {"seq", i}, {"payload", payload}});
    });
  }
  for (auto& w : writers) w.join();
  sink::SetOutputFd(out_->fd());
  close(fds[1]);
  reader.join();
  close(fds[0]);

  const std::regex line(
      R"(\{"activity":true,"context":"lumatrace","level":"info","msg":"burst",)"
      R"("payload":"([a-h])\1{9999}","seq":(\d+),"thread":(\d),"time":"[^"]+"\})");
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  size_t count = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::smatch m;
    const std::string text = received.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(text, m, line)) << "torn line #" << count;
    const int thread = std::stoi(m[3]);
    EXPECT_EQ(m[1].str()[0], 'a' + thread);
    EXPECT_TRUE(seen.emplace(thread, std::stoi(m[2])).second);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(SinkTest, FailedWriteIsReportedOnStderr) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  lumatrace::testing::DescriptorCapture err(STDERR_FILENO);
  // The read end of a pipe cannot be written to.
  sink::SetOutputFd(fds[0]);
  MainLogger()->ActivityLog("lost");
  sink::SetOutputFd(out_->fd());
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(err.Contents(), "Failed to write to log, Bad file descriptor\n");
}

TEST_F(SinkTest, UnformattableLineIsReportedOnStderr) {
  LogValue deep = "bottom";
  for (int i = 0; i < 100; ++i) deep = LogList{deep};
  auto log = MainLogger();
  lumatrace::testing::DescriptorCapture err(STDERR_FILENO);
  log->ActivityLog("too_deep", {{"v", deep}});
  UseJSON();
  log->ActivityLog("too_deep", {{"v", deep}});
  EXPECT_EQ(err.Contents(),
            "Failed to obtain reader, value nested deeper than 64 levels\n"
            "Failed to obtain reader, value nested deeper than 64 levels\n");
  EXPECT_EQ(Output(), "");
  // The next line is unaffected by the failed one.
  log->ActivityLog("fine");
  EXPECT_THAT(Output(), HasSubstr(R"("msg":"fine")"));
}

TEST_F(SinkTest, DefaultTextLayoutFollowsTheTerminalTest) {
  // A pseudo-terminal as output turns the default text layout coloured;
  // forcing plain text or JSON ignores the terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  sink::SetOutputFd(tty);
  MainLogger()->ActivityLog("on_a_terminal");
  sink::SetOutputFd(out_->fd());
  char buf[512];
  const ssize_t n = read(master, buf, sizeof buf);
  close(tty);
  close(master);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), HasSubstr("\x1b[36mINFO\x1b[0m["));
}

class FatalTest : public SinkTest {
 protected:
  void SetUp() override {
    SinkTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(FatalTest, LogFatalWritesThenExitsWithOne) {
  auto log = MainLogger();
  EXPECT_EXIT(
      {
        sink::SetOutputFd(STDERR_FILENO);
        log->Log(FATAL, "cannot_continue", {{"reason", "disk"}});
      },
      ::testing::ExitedWithCode(1),
      R"(time="2024-03-05T07:08:09Z" level=fatal msg=cannot_continue context=lumatrace reason=disk)");
}

TEST_F(FatalTest, FatalfWritesFormattedTextThenExitsWithOne) {
  auto log = MainLogger();
  EXPECT_EXIT(
      {
        sink::SetOutputFd(STDERR_FILENO);
        log->Fatalf("listener failed: {}", "address in use");
      },
      ::testing::ExitedWithCode(1), R"(level=fatal msg="listener failed: address in use")");
}

TEST_F(FatalTest, SuppressedFatalStillExits) {
  setenv("SUPPRESS_TLS_HANDSHAKE_ERROR_LOGGING", "true", 1);
  auto log = MainLogger();
  EXPECT_EXIT(
      {
        sink::SetOutputFd(STDERR_FILENO);
        log->Log(FATAL, "http: TLS handshake error from x");
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace lumatrace::logger
