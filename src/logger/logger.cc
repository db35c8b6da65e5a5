/*
 * Builds loggers from a base entry and an optional suppression filter, then funnels their lines
 * into the one process-wide sink. A line passes the filter where its method applies one, then the
 * entry's discard flag, and is handed to sink::Emit together with the base fields, the call's
 * fields and at most one extra field. The variants of a log call differ in what happens when the
 * queue is full: drop, wait in a coroutine, or block. Fatal paths end in exitFatal, which flushes
 * before it stops the process. The textlog part feeds date-stamped lines into a Logger held behind
 * a mutex.
 */
#include "logger/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "logger/format.h"
#include "logger/sink.h"

namespace lumatrace::logger {
namespace {

constexpr std::string_view kSuppressEnv = "SUPPRESS_TLS_HANDSHAKE_ERROR_LOGGING";
constexpr std::string_view kHandshakeFilter = "http: TLS handshake error from";

// Function-local so that a line logged during another file's static
// initialisation still finds it constructed.
const LogInfo& noFields() {
  static const LogInfo empty;
  return empty;
}

// Matching is exact, so "yes", "tRUE" and the empty string all yield the error.
Result<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return {true, {}};
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return {false, {}};
  return {false, Error::Format("{}: parsing \"{}\": invalid boolean syntax", kSuppressEnv, text)};
}

void emit(const Entry& entry, Level level, std::string_view message, const LogInfo& info,
          std::string_view extra_key = {}, const LogValue* extra = nullptr,
          sink::OnFull on_full = sink::OnFull::kDrop) {
  if (entry.discard) return;
  sink::Emit(level, message, entry.fields, info, extra_key, extra, on_full);
}

// Formats and queues now; what is left for the returned awaitable is only
// the wait for room, so nothing refers to the caller's arguments after the
// call.
boost::asio::awaitable<void> emitAsync(const Entry& entry, Level level, std::string_view message,
                                       const LogInfo& info, std::string_view extra_key,
                                       const LogValue* extra) {
  std::string held;
  // This is a plain function, not a coroutine, so Emit runs before the awaitable is returned. With
  // a co_await or co_return in the body, the reference parameters could be read after the caller's
  // temporaries are gone.
  if (!entry.discard)
    held = sink::Emit(level, message, entry.fields, info, extra_key, extra, sink::OnFull::kReturn);
  return sink::EnqueueWhenRoom(std::move(held));
}

const LogValue& activityTrue() {
  static const LogValue kActivity(true);
  return kActivity;
}

}  // namespace

std::string_view LogTypeName(LogType type) {
  switch (type) {
    case DEBUG:
      return "debug";
    case INFO:
      return "info";
    case WARN:
      return "warn";
    case ERROR:
      return "error";
    case FATAL:
      return "fatal";
  }
  return {};
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached only for a value outside the enumeration. ParseLevel loops over real levels, so the
  // word "unknown" is not accepted as a name.
  return "unknown";
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "warn") return {Level::kWarning, {}};
  // Relies on the levels being contiguous from kPanic to kTrace. "WARN" is lowered to "warn" and
  // caught above, because LevelName knows that level only as "warning".
  for (int l = static_cast<int>(Level::kPanic); l <= static_cast<int>(Level::kTrace); ++l)
    if (lower == LevelName(static_cast<Level>(l))) return {static_cast<Level>(l), {}};
  return {Level::kInfo, Error::Format("not a valid log level: \"{}\"", name)};
}

Result<std::shared_ptr<Logger>> Logger::NewStructuredLogger(std::string_view context,
                                                            const LogInfo& info,
                                                            const Entry* base) {
  Entry entry;
  // Copying the base also takes over its discard flag, so a logger derived from a discarding entry
  // discards too.
  if (base != nullptr)
    entry = *base;
  else
    entry.fields.emplace("context", LogValue(context));
  // The call's fields win over those already present, so a "context" key in `info` replaces the
  // one set above.
  for (const auto& [key, value] : info) entry.fields.insert_or_assign(key, value);

  std::string filter;
  // A variable that is set but empty is not the same as an unset one: it reaches parseBool and
  // fails the construction. Unset or false leaves the filter empty, which turns suppression off.
  if (const char* env = std::getenv(std::string(kSuppressEnv).c_str()); env != nullptr) {
    auto parsed = parseBool(env);
    if (!parsed.ok()) return {nullptr, parsed.err};
    if (parsed.value) filter = kHandshakeFilter;
  }
  return {std::shared_ptr<Logger>(new Logger(std::move(entry), std::move(filter))), {}};
}

std::shared_ptr<Logger> Logger::Discard() {
  Entry entry;
  entry.discard = true;
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Logger>(new Logger(std::move(entry), {}));
}

void Logger::Log(LogType type, std::string_view message, const LogInfo& info) const {
  Level level;
  switch (type) {
    case DEBUG:
      level = Level::kDebug;
      break;
    case INFO:
      level = Level::kInfo;
      break;
    case WARN:
      level = Level::kWarning;
      break;
    case ERROR:
      level = Level::kError;
      break;
    case FATAL:
      level = Level::kFatal;
      break;
    default:
      return;
  }
  // A suppressed fatal line is dropped, but the process still stops: the
  // filter exists to silence noise, not to cancel a shutdown.
  if (!shouldSuppress(message)) emit(base_, level, message, info);
  if (type == FATAL) exitFatal();
}

void Logger::ActivityLog(std::string_view message, const LogInfo& info) const {
  if (shouldSuppress(message)) return;
  emit(base_, Level::kInfo, message, info, "activity", &activityTrue());
}

boost::asio::awaitable<void> Logger::ActivityLogAsync(std::string_view message,
                                                      const LogInfo& info) const {
  if (shouldSuppress(message)) return sink::EnqueueWhenRoom({});
  return emitAsync(base_, Level::kInfo, message, info, "activity", &activityTrue());
}

void Logger::ActivityLogBlocking(std::string_view message, const LogInfo& info) const {
  if (shouldSuppress(message)) return;
  emit(base_, Level::kInfo, message, info, "activity", &activityTrue(), sink::OnFull::kBlock);
}

void Logger::ErrorLog(std::string_view message, const Error& err, const LogInfo& info) const {
  if (shouldSuppress(message)) return;
  // Checked before the error is turned into a LogValue, so a line the sink would drop costs no
  // conversion.
  if (!writes(Level::kError)) return;
  const LogValue error(err);
  emit(base_, Level::kError, message, info, "error", &error);
}

boost::asio::awaitable<void> Logger::ErrorLogAsync(std::string_view message, const Error& err,
                                                   const LogInfo& info) const {
  if (shouldSuppress(message) || !writes(Level::kError)) return sink::EnqueueWhenRoom({});
  const LogValue error(err);
  // `error` dies when this function returns; that is fine only because emitAsync renders the line
  // before returning.
  return emitAsync(base_, Level::kError, message, info, "error", &error);
}

void Logger::ErrorLogBlocking(std::string_view message, const Error& err,
                              const LogInfo& info) const {
  if (shouldSuppress(message) || !writes(Level::kError)) return;
  const LogValue error(err);
  emit(base_, Level::kError, message, info, "error", &error, sink::OnFull::kBlock);
}

void Logger::printValues(const LogValue* values, size_t count, bool spaced) const {
  if (!writes(Level::kInfo)) return;
  format::Buffer text;
  for (size_t i = 0; i < count; ++i) {
    // With `spaced` false, the values "a", 1, 2 give "a1 2": no space next to the string, one
    // between the numbers.
    if (i > 0 && (spaced || (!values[i - 1].is<std::string>() && !values[i].is<std::string>())))
      text.push_back(' ');
    // A value that cannot be rendered abandons the whole line, and only the failure notice goes to
    // standard error.
    if (Error err = format::AppendPlain(text, values[i])) {
      sink::WriteStderr("Failed to obtain reader, " + err.message() + "\n");
      return;
    }
  }
  writeInfoText(std::string(text.view()));
}

bool Logger::writes(Level level) const { return !base_.discard && sink::Enabled(level); }

void Logger::writeInfoText(std::string text) const { emit(base_, Level::kInfo, text, noFields()); }

void Logger::writeFatalText(std::string text) const {
  emit(base_, Level::kFatal, text, noFields());
  exitFatal();
}

void Logger::exitFatal() {
  // Other threads may still be running; skipping static destructors keeps
  // them from touching torn-down state. _Exit skips the sink's exit hook,
  // so the queued lines (the fatal one among them) are flushed here.
  sink::FlushFor(std::chrono::milliseconds(5000));
  // _Exit is not required to flush stdio buffers, so output still held in them could be lost
  // without this.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Returns the full length even when the line was suppressed or discarded, so a stream writer never
// sees a short write.
size_t Logger::Write(std::string_view p) const {
  ActivityLog(p);
  return p.size();
}

void Logger::SetJSONFormatter(bool enabled) const { sink::UseJSONLayout(enabled); }

void Logger::SetColorFormatter(bool enabled) const { sink::UseColorLayout(enabled); }

// Searches anywhere in the message, not just at its start: lines from textlog::Print carry a date
// prefix ahead of the filtered text. The empty check matters because an empty filter would be
// found in every message.
bool Logger::shouldSuppress(std::string_view message) const {
  return !suppression_filter_.empty() &&
         message.find(suppression_filter_) != std::string_view::npos;
}

namespace textlog {
namespace {

std::mutex output_mu;
std::shared_ptr<Logger> output;

}  // namespace

// Passing null sends later Print lines to standard error again.
void SetOutput(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(output_mu);
  output = std::move(logger);
}

void Print(std::string_view message) {
  format::Buffer line;
  format::AppendDatePrefix(line, format::ToLocal(sink::Now()));
  line += message;
  // The empty test must come first, since back() on an empty view is undefined. A message already
  // ending in a newline does not get a second one.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  std::shared_ptr<Logger> target;
  {
    std::lock_guard lock(output_mu);
    // Copying the pointer keeps the logger alive if SetOutput replaces it meanwhile, and lets the
    // write happen without holding the mutex.
    target = output;
  }
  if (target)
    target->Write(line.view());
  else
    sink::WriteStderr(line.view());
}

}  // namespace textlog
}  // namespace lumatrace::logger
