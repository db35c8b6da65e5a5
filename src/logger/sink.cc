#include "logger/sink.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "logger/format.h"

namespace lumatrace::logger::sink {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// Each thread keeps its line buffer between lines up to this size.
constexpr size_t kKeptBufferBytes = 64 * 1024;

// The writer takes at most this much from the queue for one round of
// writes, so that room comes back to producers while it writes.
constexpr size_t kBatchLines = 256;
constexpr size_t kBatchBytes = 256 * 1024;

// How long the exit paths wait for queued lines to reach the output: long
// enough for any working output, short enough that a stalled one does not
// keep a failing process alive.
constexpr std::chrono::milliseconds kExitFlushLimit{5000};

// How long the writer naps for more lines before it sleeps until woken, and
// how many queued lines cut its nap short. A nap delays a line by at most
// this much.
constexpr std::chrono::microseconds kNap{1000};
constexpr size_t kNapWakeLines = 128;

// kAuto is the default text layout: coloured when the output is a terminal.
enum class Choice : int { kAuto, kJSON, kText, kColor };

// kQueued: lines go through the writer thread (started with the first line).
// kDirect: the writer is gone (process exit, or a child after fork) and
// lines are written on the calling thread.
enum class Mode { kQueued, kDirect };

// What the writer is doing, so that producers wake it only when needed.
enum class Sleep { kAwake, kNap, kDeep };

struct Queued {
  std::string text;
  int fd;
};

// A coroutine waiting for room for its line.
struct Waiter {
  uint64_t id;
  std::string text;
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  // Keeps the waiter's io_context running while the line waits.
  boost::asio::any_io_executor work;
};

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<int> choice{static_cast<int>(Choice::kAuto)};
  std::atomic<bool> fd_is_terminal{isatty(STDERR_FILENO) == 1};
  std::atomic<Clock> clock{nullptr};
  std::atomic<uint64_t> clock_generation{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<int64_t> drop_report_interval_ms{10'000};
  const system_clock::time_point start = system_clock::now();

  // Guards everything below. Held only to push and pop, never across a
  // write(2).
  std::mutex mu;
  std::condition_variable work_cv;     // the writer waits for lines
  std::condition_variable written_cv;  // Flush waits for the writer
  std::condition_variable room_cv;     // blocking producers wait for room
  int fd = STDERR_FILENO;
  Mode mode = Mode::kQueued;
  Sleep sleep = Sleep::kAwake;
  bool writer_started = false;
  bool stopping = false;
  std::thread writer;
  std::thread::id writer_id;
  std::deque<Queued> queue;
  size_t queued_bytes = 0;
  std::deque<Waiter> waiters;
  uint64_t next_waiter_id = 0;
  // Lines accepted into the queue, and lines the writer is done with.
  uint64_t pushed = 0;
  uint64_t written = 0;

  // Serialises whole lines in kDirect mode.
  std::mutex direct_mu;
};

// Never destroyed: lines may still be logged from static destructors and
// the writer thread may still be running while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

// The coloured layout counts seconds from process start, so the sink is
// brought up during static initialisation rather than at its first line.
[[maybe_unused]] const State& kEarlyInit = state();

format::Layout currentLayout(const State& s) {
  switch (static_cast<Choice>(s.choice.load(std::memory_order_relaxed))) {
    case Choice::kJSON:
      return format::Layout::kJSON;
    case Choice::kText:
      return format::Layout::kText;
    case Choice::kColor:
      return format::Layout::kColor;
    case Choice::kAuto:
      break;
  }
  return s.fd_is_terminal.load(std::memory_order_relaxed) ? format::Layout::kColor
                                                          : format::Layout::kText;
}

// Local-time conversion takes the time-zone lock and walks the zone's rules;
// the calendar part only changes once a second, so each thread keeps the
// last one it computed.
format::LocalTime localTime(system_clock::time_point t) {
  struct Cache {
    int64_t second = INT64_MIN;
    uint64_t generation = 0;
    format::LocalTime value{};
  };
  thread_local Cache cache;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  int64_t second = ns.count() / 1'000'000'000;
  int64_t frac = ns.count() % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --second;
  }
  const uint64_t generation = state().clock_generation.load(std::memory_order_relaxed);
  if (cache.second != second || cache.generation != generation) {
    cache.value = format::ToLocal(t);
    cache.second = second;
    cache.generation = generation;
  }
  format::LocalTime result = cache.value;
  result.nanos = static_cast<uint32_t>(frac);
  return result;
}

// Formats into `buffer`; on failure reports on standard error and returns
// false.
bool formatLine(Level level, std::string_view message, const LogInfo& base, const LogInfo& info,
                std::string_view extra_key, const LogValue* extra, format::Buffer& buffer) {
  State& s = state();
  thread_local std::vector<format::Field> fields;
  buffer.clear();
  const auto now = Now();
  Error err;
  try {
    format::MergeFields(base, info, extra_key, extra, fields);
    const format::Line line{level, message, localTime(now),
                            std::chrono::duration_cast<std::chrono::seconds>(now - s.start).count(),
                            &fields};
    err = format::AppendLine(currentLayout(s), line, buffer);
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  if (err) {
    buffer.shrinkTo(kKeptBufferBytes);
    WriteStderr("Failed to obtain reader, " + err.message() + "\n");
    return false;
  }
  return true;
}

bool writeAll(int fd, std::string_view data, int& error) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void reportWriteError(int error) {
  WriteStderr("Failed to write to log, " + std::generic_category().message(error) + "\n");
}

// Writes lines [begin, end), which share one descriptor, with as few
// writev(2) calls as the kernel allows. A failed call costs every line it
// had not finished one report, as one write per line would.
void writeGroup(const Queued* begin, const Queued* end) {
  const int fd = begin->fd;
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(static_cast<size_t>(end - begin), IOV_MAX));
  while (begin != end) {
    iov.clear();
    const Queued* stop = begin;
    for (; stop != end && iov.size() < IOV_MAX; ++stop)
      iov.push_back({const_cast<char*>(stop->text.data()), stop->text.size()});
    size_t first = 0;  // first line not yet written whole
    while (first < iov.size()) {
      const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
      if (n < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        for (; first < iov.size(); ++first) reportWriteError(error);
        break;
      }
      size_t left = static_cast<size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      }
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    begin = stop;
  }
}

void writeBatch(const std::vector<Queued>& batch) {
  size_t i = 0;
  while (i < batch.size()) {
    size_t j = i + 1;
    while (j < batch.size() && batch[j].fd == batch[i].fd) ++j;
    writeGroup(batch.data() + i, batch.data() + j);
    i = j;
  }
}

bool hasRoom(const State& s, size_t bytes) {
  // A line larger than the byte bound still goes out, alone.
  return s.queue.size() < kMaxQueuedLines &&
         (s.queue.empty() || s.queued_bytes + bytes <= kMaxQueuedBytes);
}

// Queues one line; returns whether the writer needs waking for it.
bool pushLocked(State& s, std::string text) {
  s.queued_bytes += text.size();
  s.queue.push_back(Queued{std::move(text), s.fd});
  ++s.pushed;
  return s.sleep == Sleep::kDeep || (s.sleep == Sleep::kNap && s.queue.size() >= kNapWakeLines);
}

// Moves waiting lines into the queue while there is room, returning the
// waiters to complete once the lock is released.
std::vector<Waiter> admitWaitersLocked(State& s) {
  std::vector<Waiter> admitted;
  while (!s.waiters.empty() && hasRoom(s, s.waiters.front().text.size())) {
    Waiter& w = s.waiters.front();
    pushLocked(s, std::move(w.text));
    admitted.push_back(std::move(w));
    s.waiters.pop_front();
  }
  return admitted;
}

void completeWaiters(std::vector<Waiter>& admitted) {
  for (Waiter& w : admitted)
    boost::asio::post(w.work,
                      boost::asio::append(std::move(w.handler), boost::system::error_code()));
  admitted.clear();
}

// A cancelled wait gives up its line, which counts as dropped so that the
// loss is reported like any other. A wait that already got its room is not
// affected.
void cancelWaiter(uint64_t id) {
  State& s = state();
  std::unique_lock lock(s.mu);
  const auto it = std::find_if(s.waiters.begin(), s.waiters.end(),
                               [id](const Waiter& w) { return w.id == id; });
  if (it == s.waiters.end()) return;
  Waiter w = std::move(*it);
  s.waiters.erase(it);
  s.dropped.fetch_add(1, std::memory_order_relaxed);
  // The writer may be asleep with no lines left; the loss still needs its
  // report.
  const bool wake = s.sleep == Sleep::kDeep;
  lock.unlock();
  if (wake) s.work_cv.notify_one();
  boost::asio::post(w.work, boost::asio::append(
                                std::move(w.handler),
                                boost::system::error_code(boost::asio::error::operation_aborted)));
}

// The line that says how many lines were lost, in the current layout.
void writeDropReport(uint64_t count, int fd) {
  format::Buffer buffer;
  const LogInfo none;
  const LogInfo info{{"count", LogValue(count)}};
  if (!formatLine(Level::kWarning, "log_lines_dropped", none, info, {}, nullptr, buffer)) return;
  int error = 0;
  if (!writeAll(fd, buffer.view(), error)) reportWriteError(error);
}

void writerLoop() {
  State& s = state();
  std::vector<Queued> batch;
  std::vector<Waiter> admitted;
  uint64_t reported = 0;
  // The first report goes out as soon as the writer sees a drop; after that
  // at most one per interval. Read each time, so a test may shorten it.
  std::optional<steady_clock::time_point> last_report;
  const auto reportDue = [&] {
    if (!last_report) return steady_clock::time_point::min();
    return *last_report +
           std::chrono::milliseconds(s.drop_report_interval_ms.load(std::memory_order_relaxed));
  };
  std::unique_lock lock(s.mu);
  for (;;) {
    // Wait for lines, or for the moment a pending drop report is due. The
    // first wait after a batch is a short nap that producers do not
    // interrupt for a single line: while lines keep coming they are picked
    // up in batches instead of costing their thread a wake-up each.
    bool napped = false;
    for (;;) {
      if (!s.queue.empty() || s.stopping) break;
      const bool drops_pending = s.dropped.load(std::memory_order_relaxed) != reported;
      const auto due = reportDue();
      if (drops_pending && steady_clock::now() >= due) break;
      if (!napped) {
        s.sleep = Sleep::kNap;
        s.work_cv.wait_for(lock, kNap);
        napped = true;
      } else {
        s.sleep = Sleep::kDeep;
        if (drops_pending)
          s.work_cv.wait_until(lock, due);
        else
          s.work_cv.wait(lock);
      }
    }
    s.sleep = Sleep::kAwake;
    if (s.queue.empty() && s.stopping) break;

    size_t batch_bytes = 0;
    while (!s.queue.empty() && batch.size() < kBatchLines &&
           (batch.empty() || batch_bytes + s.queue.front().text.size() <= kBatchBytes)) {
      batch_bytes += s.queue.front().text.size();
      s.queued_bytes -= s.queue.front().text.size();
      batch.push_back(std::move(s.queue.front()));
      s.queue.pop_front();
    }
    admitted = admitWaitersLocked(s);
    // A loss is reported where the lines of this batch go, since lines were
    // dropped while it waited; with nothing to write, to the current output.
    const int report_fd = batch.empty() ? s.fd : batch.back().fd;
    lock.unlock();
    if (!batch.empty()) s.room_cv.notify_all();
    completeWaiters(admitted);

    writeBatch(batch);
    const uint64_t dropped = s.dropped.load(std::memory_order_relaxed);
    if (dropped != reported && steady_clock::now() >= reportDue()) {
      writeDropReport(dropped - reported, report_fd);
      reported = dropped;
      last_report = steady_clock::now();
    }

    lock.lock();
    s.written += batch.size();
    batch.clear();
    s.written_cv.notify_all();
  }
}

void writeDirect(std::string_view text, int fd) {
  int error = 0;
  bool written;
  {
    std::lock_guard lock(state().direct_mu);
    written = writeAll(fd, text, error);
  }
  if (!written) reportWriteError(error);
}

// Drains the queue on the way out of the process, then stops the writer so
// that lines logged later (from static destructors) are written directly.
void flushAtExit() {
  State& s = state();
  if (!FlushFor(kExitFlushLimit)) return;  // a stalled output: leave the writer be
  {
    std::lock_guard lock(s.mu);
    if (s.mode != Mode::kQueued || !s.writer_started || s.stopping) return;
    s.stopping = true;
  }
  s.work_cv.notify_all();
  s.writer.join();
  // Lines queued after the writer's last look go out here, before anything
  // written directly, so that no two writers share the output.
  std::deque<Queued> left;
  {
    std::lock_guard lock(s.mu);
    s.mode = Mode::kDirect;
    left.swap(s.queue);
    s.queued_bytes = 0;
  }
  for (const Queued& line : left) writeDirect(line.text, line.fd);
  {
    std::lock_guard lock(s.mu);
    s.written += left.size();
  }
  s.room_cv.notify_all();
  s.written_cv.notify_all();
}

// After fork only the forking thread exists in the child: the writer is
// gone, and the parent writes the lines it had queued. The child writes its
// own lines directly.
void forkPrepare() { state().mu.lock(); }
void forkParent() { state().mu.unlock(); }
void forkChild() {
  State& s = state();
  s.mode = Mode::kDirect;
  // The parent's writer and waiters belong to the parent; their objects are
  // released without running anything that might touch parent state.
  new std::thread(std::move(s.writer));
  new std::deque<Waiter>(std::move(s.waiters));
  s.queue.clear();
  s.queued_bytes = 0;
  s.written = s.pushed;
  s.mu.unlock();
}

void startWriterLocked(State& s) {
  s.writer_started = true;
  s.writer = std::thread(writerLoop);
  s.writer_id = s.writer.get_id();
  std::atexit(flushAtExit);
  pthread_atfork(forkPrepare, forkParent, forkChild);
}

// Changes the output descriptor between two lines: everything queued
// before the change still goes to the old descriptor, which the caller may
// close as soon as this returns.
void setFd(int fd) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.fd = fd;
    s.fd_is_terminal.store(isatty(fd) == 1);
  }
  Flush();
}

}  // namespace

void SetLevel(Level level) { state().level.store(static_cast<int>(level)); }

Level GetLevel() { return static_cast<Level>(state().level.load()); }

void SetOutputFd(int fd) { setFd(fd); }

void SetClock(Clock clock) {
  state().clock.store(clock);
  state().clock_generation.fetch_add(1);
}

system_clock::time_point Now() {
  const Clock clock = state().clock.load(std::memory_order_relaxed);
  return clock ? clock() : system_clock::now();
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed);
}

std::string Emit(Level level, std::string_view message, const LogInfo& base, const LogInfo& info,
                 std::string_view extra_key, const LogValue* extra, OnFull on_full) {
  if (!Enabled(level)) return {};
  thread_local format::Buffer buffer;
  if (!formatLine(level, message, base, info, extra_key, extra, buffer)) return {};
  std::string text(buffer.view());
  buffer.shrinkTo(kKeptBufferBytes);

  State& s = state();
  std::unique_lock lock(s.mu);
  if (s.mode == Mode::kDirect) {
    const int fd = s.fd;
    lock.unlock();
    writeDirect(text, fd);
    return {};
  }
  if (!s.writer_started) startWriterLocked(s);
  // Lines already waiting for room go first.
  if (!hasRoom(s, text.size()) || (on_full == OnFull::kReturn && !s.waiters.empty())) {
    switch (on_full) {
      case OnFull::kDrop:
        s.dropped.fetch_add(1, std::memory_order_relaxed);
        return {};
      case OnFull::kReturn:
        return text;
      case OnFull::kBlock:
        s.room_cv.wait(lock, [&] { return s.mode == Mode::kDirect || hasRoom(s, text.size()); });
        if (s.mode == Mode::kDirect) {
          const int fd = s.fd;
          lock.unlock();
          writeDirect(text, fd);
          return {};
        }
        break;
    }
  }
  const bool wake = pushLocked(s, std::move(text));
  lock.unlock();
  if (wake) s.work_cv.notify_one();
  return {};
}

boost::asio::awaitable<void> EnqueueWhenRoom(std::string line) {
  if (line.empty()) co_return;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
      [&line](auto handler) {
        State& s = state();
        boost::asio::any_io_executor work =
            boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                boost::asio::execution::outstanding_work.tracked);
        const auto done = [&] {
          boost::asio::post(work,
                            boost::asio::append(std::move(handler), boost::system::error_code()));
        };
        std::unique_lock lock(s.mu);
        if (s.mode == Mode::kDirect) {
          const int fd = s.fd;
          lock.unlock();
          writeDirect(line, fd);
          done();
          return;
        }
        if (!s.writer_started) startWriterLocked(s);
        if (s.waiters.empty() && hasRoom(s, line.size())) {
          const bool wake = pushLocked(s, std::move(line));
          lock.unlock();
          if (wake) s.work_cv.notify_one();
          done();
          return;
        }
        // The slot is set up under the lock, before the writer can complete
        // the wait and the coroutine can move on to use the slot itself, and
        // after the handler is wrapped, since wrapping it resets the slot.
        const uint64_t id = ++s.next_waiter_id;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        s.waiters.push_back(Waiter{id, std::move(line), std::move(handler), std::move(work)});
        if (slot.is_connected())
          slot.assign([id](boost::asio::cancellation_type) { cancelWaiter(id); });
      },
      boost::asio::use_awaitable);
}

void Flush() {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (std::this_thread::get_id() == s.writer_id) return;
  const uint64_t target = s.pushed;
  if (s.written < target) s.work_cv.notify_one();
  s.written_cv.wait(lock, [&] { return s.written >= target; });
}

bool FlushFor(std::chrono::milliseconds limit) {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (std::this_thread::get_id() == s.writer_id) return false;
  const uint64_t target = s.pushed;
  if (s.written < target) s.work_cv.notify_one();
  return s.written_cv.wait_for(lock, limit, [&] { return s.written >= target; });
}

uint64_t DroppedLines() { return state().dropped.load(std::memory_order_relaxed); }

void SetDropReportInterval(std::chrono::milliseconds interval) {
  state().drop_report_interval_ms.store(interval.count());
}

void WriteStderr(std::string_view text) {
  int error = 0;
  writeAll(STDERR_FILENO, text, error);
}

void UseJSONLayout(bool enabled) {
  state().choice.store(static_cast<int>(enabled ? Choice::kJSON : Choice::kAuto));
}

void UseColorLayout(bool enabled) {
  state().choice.store(static_cast<int>(enabled ? Choice::kColor : Choice::kText));
  setFd(STDOUT_FILENO);
}

}  // namespace lumatrace::logger::sink
