// The structured logger: every line is a short snake_case event name plus a
// map of fields. All Logger values write to one process-wide sink (level,
// layout, output), which serialises whole lines so that they never interleave.
// Lines are formatted on the calling thread and written by the sink's own
// writer thread; when its bounded queue is full, ordinary lines are dropped
// and counted, and the Async variants wait for room instead.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "logger/value.h"

namespace lumatrace::logger {

// Severity chosen by callers of Log and of the error reporter.
enum LogType : int {
  DEBUG = 0,
  INFO = 1,
  WARN = 2,
  ERROR = 3,
  FATAL = 4,
};

// "debug", "info", "warn", "error", "fatal"; empty for any other value.
std::string_view LogTypeName(LogType type);

// Levels of the sink, most severe first.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The sink's own name of a level: "panic", "fatal", "error", "warning",
// "info", "debug", "trace".
std::string_view LevelName(Level level);

// Parses a level name without regard to case ("warn" and "warning" both
// work). Fails with `not a valid log level: "<name>"`.
Result<Level> ParseLevel(std::string_view name);

// The base entry of a Logger: the fields every line of that Logger carries,
// and whether lines go to the process-wide sink or are discarded.
struct Entry {
  LogInfo fields;
  bool discard = false;
};

class Logger {
 public:
  // Builds a logger over the process-wide sink with the field "context", or
  // over `base` when one is given (then `context` is ignored). Reads
  // SUPPRESS_TLS_HANDSHAKE_ERROR_LOGGING; a value that is not a boolean
  // spelling fails the construction.
  static Result<std::shared_ptr<Logger>> NewStructuredLogger(std::string_view context,
                                                             const LogInfo& info,
                                                             const Entry* base);

  // A logger whose lines go nowhere, for throw-away use during start-up.
  static std::shared_ptr<Logger> Discard();

  // Writes at the sink level of `type` (WARN is "warning"); any value outside
  // the enumeration writes nothing. FATAL ends the process with status 1 after
  // the line, also when the line itself was suppressed or filtered out.
  void Log(LogType type, std::string_view message, const LogInfo& info = {}) const;
  void ActivityLog(std::string_view message, const LogInfo& info = {}) const;
  void ErrorLog(std::string_view message, const Error& err, const LogInfo& info = {}) const;

  // For lines that must not be lost to a full queue (records whose only
  // output is the log). The line is formatted and, when there is room,
  // queued during the call; otherwise awaiting suspends the coroutine until
  // the writer has made room, so a slow output holds back the caller's
  // connection without blocking its thread. The arguments need not outlive
  // the call. A waiting line keeps its io_context busy; cancelling the
  // coroutine ends the wait with an operation_aborted exception and drops
  // (and counts) the line.
  boost::asio::awaitable<void> ActivityLogAsync(std::string_view message,
                                                const LogInfo& info = {}) const;
  boost::asio::awaitable<void> ErrorLogAsync(std::string_view message, const Error& err,
                                             const LogInfo& info = {}) const;
  // The same guarantee for callers outside a coroutine: blocks the calling
  // thread while the queue is full. Never call these from an I/O thread.
  void ActivityLogBlocking(std::string_view message, const LogInfo& info = {}) const;
  void ErrorLogBlocking(std::string_view message, const Error& err, const LogInfo& info = {}) const;

  // Never suppressed. The arguments are rendered as the text layout renders
  // field values and written one after another, with a space between two
  // neighbours only when neither is a string.
  template <typename... Args>
  void Print(const Args&... args) const {
    const LogValue values[] = {LogValue(args)..., LogValue()};
    printValues(values, sizeof...(Args), false);
  }
  // Never suppressed; like Print, but always a space between arguments.
  template <typename... Args>
  void Println(const Args&... args) const {
    const LogValue values[] = {LogValue(args)..., LogValue()};
    printValues(values, sizeof...(Args), true);
  }

  // Suppression looks at the format, not at the expanded text. Fatalf always
  // ends the process: a suppressed format only loses its line, because a
  // caller that asked to stop must not carry on.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    if (shouldSuppress(formatText(format)) || !writes(Level::kInfo)) return;
    writeInfoText(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) const {
    if (shouldSuppress(formatText(format))) exitFatal();
    writeFatalText(fmt::format(format, std::forward<Args>(args)...));
  }

  // Byte-stream adapter: the whole buffer becomes one activity line. Always
  // reports the full length.
  size_t Write(std::string_view p) const;

  // Act on the shared sink, not only on this logger.
  void SetJSONFormatter(bool enabled) const;
  void SetColorFormatter(bool enabled) const;

  bool shouldSuppress(std::string_view message) const;

  const Entry& entry() const { return base_; }
  const std::string& suppressionFilter() const { return suppression_filter_; }

 private:
  Logger(Entry base, std::string filter)
      : base_(std::move(base)), suppression_filter_(std::move(filter)) {}

  // Whether a line at `level` would be written at all, so that callers skip
  // building text that the sink would drop.
  bool writes(Level level) const;
  static std::string_view formatText(fmt::string_view text) { return {text.data(), text.size()}; }
  void printValues(const LogValue* values, size_t count, bool spaced) const;
  void writeInfoText(std::string text) const;
  [[noreturn]] void writeFatalText(std::string text) const;
  [[noreturn]] static void exitFatal();

  Entry base_;
  std::string suppression_filter_;
};

// The process-wide sink.
namespace sink {
void SetLevel(Level level);
Level GetLevel();
// Where lines go; standard error by default. A test may point the sink at a
// file descriptor of its own. The default text layout is coloured exactly
// when this descriptor is a terminal. Lines queued before the call still go
// to the old descriptor: the call returns once they are written, so the
// caller may then close it.
void SetOutputFd(int fd);

// The time stamped on lines; the system clock unless a test installs a fixed
// one (nullptr restores the system clock). Installing a clock also drops the
// cached local-time conversion, so a test that changes TZ sets it afterwards.
using Clock = std::chrono::system_clock::time_point (*)();
void SetClock(Clock clock);
std::chrono::system_clock::time_point Now();

// Bounds of the queue between the logging threads and the writer thread.
// A single line larger than the byte bound is still queued when the queue
// is empty.
inline constexpr size_t kMaxQueuedLines = 8192;
inline constexpr size_t kMaxQueuedBytes = 32 * 1024 * 1024;

// Blocks until every line queued before the call has been written (or its
// write has failed and been reported). Exit paths use FlushFor, which gives
// up after `limit` and says whether everything was written. The sink also
// flushes by itself when the process exits through exit() or a fatal line.
void Flush();
bool FlushFor(std::chrono::milliseconds limit);

// Lines dropped because the queue was full, since the process started.
// Whenever it has grown, the writer also logs "log_lines_dropped" with the
// number lost since its previous such line in the field "count", at most
// once per interval (10 s unless a test shortens it).
uint64_t DroppedLines();
void SetDropReportInterval(std::chrono::milliseconds interval);
}  // namespace sink

// The platform text logger of this process (the HTTP and TLS layers write
// their own lines through it, e.g. "http: TLS handshake error from ...").
// Each line gets the "year/month/day hours:minutes:seconds " prefix and a
// trailing newline, and is handed to the Logger's Write, so that the
// logger's suppression filter applies.
namespace textlog {
void SetOutput(std::shared_ptr<Logger> logger);
void Print(std::string_view message);
}  // namespace textlog

}  // namespace lumatrace::logger
