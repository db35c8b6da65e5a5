// The shared sink under load and when things go wrong: whole lines from many
// threads, output changes between lines, the failure texts, and what is
// written on the way out of the process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "logger/sink_fixture.h"

namespace lumatrace::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SinkTest;

// Lines far larger than a pipe's atomic-write size, logged from several
// threads into a pipe that a reader drains slowly enough for the kernel to
// split writes: each must arrive whole, and each thread's lines in the order
// it logged them. The volume stays within the queue's bounds, so none may be
// dropped.
TEST_F(SinkTest, ConcurrentWritersProduceWholeLinesInOrder) {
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
  constexpr size_t kPayload = 10000;
  static_assert(kThreads * kLines < sink::kMaxQueuedLines);
  static_assert(kThreads * kLines * (kPayload + 200) < sink::kMaxQueuedBytes);
  const uint64_t dropped_before = sink::DroppedLines();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string payload(kPayload, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        log->ActivityLog("burst", {{"thread", t}, {"seq", i}, {"payload", payload}});
    });
  }
  for (auto& w : writers) w.join();
  sink::Flush();
  sink::SetOutputFd(out_->fd());
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(sink::DroppedLines(), dropped_before);

  // The payload is checked apart and cut down to its first letter, which
  // keeps the pattern free of a long repetition.
  const std::string payload_key = R"("payload":")";
  const std::regex line(
      R"re(\{"activity":true,"context":"lumatrace","level":"info","msg":"burst",)re"
      R"re("payload":"([a-h])","seq":(\d+),"thread":(\d),"time":"[^"]+"\})re");
  int next_seq[kThreads] = {};
  size_t start = 0;
  size_t count = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string text = received.substr(start, end - start);
    const size_t at = text.find(payload_key);
    ASSERT_NE(at, std::string::npos) << "torn line #" << count;
    const size_t first = at + payload_key.size();
    ASSERT_GT(text.size(), first + kPayload) << "torn line #" << count;
    ASSERT_EQ(text.compare(first, kPayload, std::string(kPayload, text[first])), 0)
        << "torn payload in line #" << count;
    text.erase(first + 1, kPayload - 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << "torn line #" << count;
    const int thread = std::stoi(m[3]);
    EXPECT_EQ(m[1].str()[0], 'a' + thread);
    EXPECT_EQ(std::stoi(m[2]), next_seq[thread]) << "out of order for thread " << thread;
    next_seq[thread] = std::stoi(m[2]) + 1;
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_seq[t], kLines) << "thread " << t;
}

// Lines queued before the output moves are written to the old output, even
// though the writer thread writes them after the call.
TEST_F(SinkTest, OutputChangeTakesEffectBetweenLines) {
  lumatrace::testing::MemFile first;
  sink::SetOutputFd(first.fd());
  auto log = MainLogger();
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i) log->ActivityLog("before", {{"seq", i}});
  sink::SetOutputFd(out_->fd());
  log->ActivityLog("after");
  const std::string old_output = first.Contents();
  EXPECT_EQ(std::count(old_output.begin(), old_output.end(), '\n'), kLines);
  EXPECT_THAT(old_output, HasSubstr("msg=before activity=true context=lumatrace seq=1999\n"));
  EXPECT_THAT(old_output, Not(HasSubstr("after")));
  EXPECT_THAT(Lines(), ElementsAre(HasSubstr("msg=after")));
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

// exit() does not wait for other threads, so the sink drains its queue from
// an exit hook: the last of many queued lines still reaches the output.
TEST_F(FatalTest, ExitWritesQueuedLinesFirst) {
  auto log = MainLogger();
  EXPECT_EXIT(
      {
        sink::SetOutputFd(STDERR_FILENO);
        for (int i = 0; i < 3000; ++i) log->ActivityLog("queued", {{"seq", i}});
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "msg=queued activity=true context=lumatrace seq=2999\n$");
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
