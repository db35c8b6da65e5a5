#include "logger/sink.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "logger/format.h"

namespace lumatrace::logger::sink {
namespace {

using std::chrono::system_clock;

// Each thread keeps its line buffer between lines up to this size.
constexpr size_t kKeptBufferBytes = 64 * 1024;

// kAuto is the default text layout: coloured when the output is a terminal.
enum class Choice : int { kAuto, kJSON, kText, kColor };

struct State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<int> choice{static_cast<int>(Choice::kAuto)};
  std::atomic<int> fd{STDERR_FILENO};
  std::atomic<bool> fd_is_terminal{isatty(STDERR_FILENO) == 1};
  std::atomic<Clock> clock{nullptr};
  std::atomic<uint64_t> clock_generation{0};
  // Serialises the writes of whole lines and the layout changes.
  std::mutex mu;
  const system_clock::time_point start = system_clock::now();
};

State& state() {
  static State s;
  return s;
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

}  // namespace

void SetLevel(Level level) { state().level.store(static_cast<int>(level)); }

Level GetLevel() { return static_cast<Level>(state().level.load()); }

void SetOutputFd(int fd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fd.store(fd);
  s.fd_is_terminal.store(isatty(fd) == 1);
}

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

void Emit(Level level, std::string_view message, const LogInfo& base, const LogInfo& info,
          std::string_view extra_key, const LogValue* extra) {
  if (!Enabled(level)) return;
  State& s = state();
  thread_local std::vector<format::Field> fields;
  thread_local format::Buffer buffer;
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
    return;
  }
  int error = 0;
  bool written;
  {
    std::lock_guard lock(s.mu);
    written = writeAll(s.fd.load(std::memory_order_relaxed), buffer.view(), error);
  }
  buffer.shrinkTo(kKeptBufferBytes);
  if (!written)
    WriteStderr("Failed to write to log, " + std::generic_category().message(error) + "\n");
}

void WriteStderr(std::string_view text) {
  int error = 0;
  writeAll(STDERR_FILENO, text, error);
}

void UseJSONLayout(bool enabled) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.choice.store(static_cast<int>(enabled ? Choice::kJSON : Choice::kAuto));
}

void UseColorLayout(bool enabled) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.choice.store(static_cast<int>(enabled ? Choice::kColor : Choice::kText));
  s.fd.store(STDOUT_FILENO);
  s.fd_is_terminal.store(isatty(STDOUT_FILENO) == 1);
}

}  // namespace lumatrace::logger::sink
