// The writer thread behind the sink when its output stalls: ordinary lines
// are dropped and counted once the queue is full, the loss is reported in a
// line of its own, and lines logged with the Async calls wait for room
// without holding their thread.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "logger/sink_fixture.h"
#include "logger/stalled_pipe.h"

namespace lumatrace::logger {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::StalledPipe;

// GCC rejects braced field maps inside a coroutine body, so the coroutines
// below log through this.
asio::awaitable<void> logAsync(const Logger& log, std::string_view message, std::string key,
                               LogValue value) {
  return log.ActivityLogAsync(message, {{std::move(key), std::move(value)}});
}

// Counts the occurrences of `needle` without printing a flood of output
// when an expectation on it fails.
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class WriterTest : public testing::SinkTest {
 protected:
  void SetUp() override {
    SinkTest::SetUp();
    // Earlier tests may have left drops unreported; with no interval the
    // writer reports them while writing this line, so this test starts
    // from nothing unreported.
    sink::SetDropReportInterval(0ms);
    MainLogger()->ActivityLog("settle");
    sink::Flush();
  }
  void TearDown() override {
    sink::SetDropReportInterval(10s);
    SinkTest::TearDown();
  }

  // Logs "flood" lines into a stalled output until the queue overflows and
  // then a few more; returns how many were logged.
  // The writer thread may not have taken its first batch when the queue
  // first overflows (it is blocked on the pipe only after that), so the
  // flood goes on until a line logged after a pause is still dropped: only
  // then is the queue full with nothing leaving it.
  int Flood(const Logger& log) {
    const int limit = static_cast<int>(4 * sink::kMaxQueuedLines);
    int sent = 0;
    auto overflow = [&] {
      const uint64_t before = sink::DroppedLines();
      while (sent < limit && sink::DroppedLines() == before)
        log.ActivityLog("flood", {{"seq", sent++}});
    };
    overflow();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (int still_full = 0; still_full < 3 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
      const uint64_t before = sink::DroppedLines();
      log.ActivityLog("flood", {{"seq", sent++}});
      if (sink::DroppedLines() > before) {
        ++still_full;
      } else {
        still_full = 0;
        overflow();
      }
    }
    for (int i = 0; i < 10; ++i) log.ActivityLog("flood", {{"seq", sent++}});
    return sent;
  }

  // Floods a stalled output, then lets it drain and points the sink back at
  // the capture. Returns the lines dropped and what reached the stalled pipe.
  std::pair<uint64_t, std::string> FloodStalled(const Logger& log) {
    StalledPipe stalled;
    sink::SetOutputFd(stalled.writeEnd());
    const uint64_t before = sink::DroppedLines();
    Flood(log);
    const uint64_t dropped = sink::DroppedLines() - before;
    stalled.StartDraining();
    sink::SetOutputFd(out_->fd());
    return {dropped, stalled.Finish()};
  }

  static std::string dropLine(uint64_t count) {
    return "time=\"2024-03-05T07:08:09Z\" level=warning msg=log_lines_dropped count=" +
           std::to_string(count);
  }
};

TEST_F(WriterTest, FullQueueDropsCountsAndReportsOrdinaryLines) {
  auto log = MainLogger();
  StalledPipe stalled;
  sink::SetOutputFd(stalled.writeEnd());
  const uint64_t before = sink::DroppedLines();
  const int sent = Flood(*log);
  const uint64_t dropped = sink::DroppedLines() - before;
  // The writer holds at most one batch besides the full queue.
  ASSERT_GE(dropped, 10u);
  EXPECT_LE(static_cast<uint64_t>(sent) - dropped, sink::kMaxQueuedLines + 256);

  stalled.StartDraining();
  sink::SetOutputFd(out_->fd());
  const std::vector<std::string> lines = splitLines(stalled.Finish());

  // What was kept arrives whole and in order; what was lost is reported
  // once, in the layout of the other lines, with the exact count.
  int kept = 0;
  int last_seq = -1;
  int reports = 0;
  for (const std::string& line : lines) {
    if (line.find("msg=log_lines_dropped") != std::string::npos) {
      EXPECT_EQ(line, dropLine(dropped));
      ++reports;
      continue;
    }
    const std::string prefix =
        "time=\"2024-03-05T07:08:09Z\" level=info msg=flood activity=true context=lumatrace seq=";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 200);
    const int seq = std::stoi(line.substr(prefix.size()));
    EXPECT_GT(seq, last_seq);
    last_seq = seq;
    ++kept;
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(static_cast<uint64_t>(kept), static_cast<uint64_t>(sent) - dropped);
}

TEST_F(WriterTest, DropReportWaitsForItsInterval) {
  auto log = MainLogger();
  auto [first_round, first_written] = FloodStalled(*log);
  EXPECT_EQ(occurrences(first_written, dropLine(first_round) + "\n"), 1);

  // A second loss within the interval is not reported yet ...
  sink::SetDropReportInterval(1h);
  auto [second_round, second_written] = FloodStalled(*log);
  EXPECT_EQ(occurrences(second_written, "log_lines_dropped"), 0);
  ASSERT_GT(second_round, 0u);

  // ... but kept, and reported with its own count once the interval is over.
  sink::SetDropReportInterval(0ms);
  log->ActivityLog("later");
  EXPECT_THAT(Output(), HasSubstr(dropLine(second_round) + "\n"));
}

// A record line finding the queue full suspends its coroutine; the thread
// running the io_context carries on with other handlers, and the line is
// written, not dropped, once the output moves again.
TEST_F(WriterTest, AsyncLineWaitsForRoomWithoutBlockingItsThread) {
  auto log = MainLogger();
  StalledPipe stalled;
  sink::SetOutputFd(stalled.writeEnd());
  Flood(*log);
  const uint64_t dropped = sink::DroppedLines();

  asio::io_context io;
  bool logged = false;
  bool other_ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await logAsync(*log, "held_record", "vin", "00L0TEST000000001");
        logged = true;
      },
      asio::detached);
  asio::post(io, [&] { other_ran = true; });
  io.poll();
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(logged);
  // The waiting line keeps its io_context from running out of work.
  EXPECT_FALSE(io.stopped());

  stalled.StartDraining();
  io.run_for(10s);  // returns as soon as the coroutine is done
  EXPECT_TRUE(logged);
  EXPECT_EQ(sink::DroppedLines(), dropped);
  sink::SetOutputFd(out_->fd());
  EXPECT_EQ(occurrences(stalled.Finish(),
                        "level=info msg=held_record activity=true "
                        "context=lumatrace vin=00L0TEST000000001\n"),
            1);
}

// Lines that wait go out in the order they started waiting, each once.
TEST_F(WriterTest, AsyncLinesKeepTheirOrder) {
  auto log = MainLogger();
  StalledPipe stalled;
  sink::SetOutputFd(stalled.writeEnd());
  Flood(*log);

  asio::io_context io;
  constexpr int kWaiting = 50;
  int done = 0;
  for (int i = 0; i < kWaiting; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await logAsync(*log, "waiting", "seq", i);
          ++done;
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(done, 0);
  stalled.StartDraining();
  io.run_for(10s);
  EXPECT_EQ(done, kWaiting);
  sink::SetOutputFd(out_->fd());

  int next = 0;
  for (const std::string& line : splitLines(stalled.Finish())) {
    const std::string key = "msg=waiting activity=true context=lumatrace seq=";
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    EXPECT_EQ(std::stoi(line.substr(at + key.size())), next);
    ++next;
  }
  EXPECT_EQ(next, kWaiting);
}

// Cancelling a waiting line (as a shutdown would) ends its wait at once: the
// coroutine sees operation_aborted, the line is counted as dropped and is
// never written, and the lines waiting behind it keep their places.
TEST_F(WriterTest, CancelledAsyncLineIsDroppedAndCounted) {
  auto log = MainLogger();
  StalledPipe stalled;
  sink::SetOutputFd(stalled.writeEnd());
  Flood(*log);
  const uint64_t dropped = sink::DroppedLines();

  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr cancelled_result;
  bool cancelled_done = false;
  bool kept_done = false;
  asio::co_spawn(io, logAsync(*log, "cancelled_record", "seq", 1),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   cancelled_result = e;
                   cancelled_done = true;
                 }));
  asio::co_spawn(io, logAsync(*log, "kept_record", "seq", 2),
                 [&](std::exception_ptr e) { kept_done = !e; });
  io.poll();
  ASSERT_FALSE(cancelled_done);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(cancelled_done);
  ASSERT_TRUE(cancelled_result);
  try {
    std::rethrow_exception(cancelled_result);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(sink::DroppedLines(), dropped + 1);
  EXPECT_FALSE(kept_done);

  stalled.StartDraining();
  io.run_for(10s);
  EXPECT_TRUE(kept_done);
  sink::SetOutputFd(out_->fd());
  const std::string received = stalled.Finish();
  EXPECT_EQ(occurrences(received, "msg=cancelled_record"), 0);
  EXPECT_EQ(occurrences(received, "msg=kept_record"), 1);
}

// With room in the queue the Async calls queue during the call and the
// awaitable completes without waiting; a discarding logger writes nothing.
TEST_F(WriterTest, AsyncLineWithRoomIsQueuedByTheCall) {
  auto log = MainLogger();
  asio::io_context io;
  auto pending = log->ErrorLogAsync("no_room_needed", Error("bad input"));
  auto discarded = Logger::Discard()->ActivityLogAsync("discarded");
  EXPECT_THAT(Output(), HasSubstr("level=error msg=no_room_needed context=lumatrace "
                                  "error=\"bad input\"\n"));
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await std::move(pending);
        co_await std::move(discarded);
        done = true;
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(done);
  EXPECT_THAT(Output(), Not(HasSubstr("discarded")));
}

}  // namespace
}  // namespace lumatrace::logger
