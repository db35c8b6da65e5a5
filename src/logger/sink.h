// The process-wide sink as the Logger sees it: a level test that costs one
// atomic load, and the emission of one line.
//
// Lines are formatted on the calling thread and handed to one writer thread
// through a bounded queue, so a slow output (a pipe to a log collector)
// never stalls the threads that log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "logger/value.h"

namespace lumatrace::logger::sink {

bool Enabled(Level level);

// What Emit does with a line that finds the queue full.
enum class OnFull {
  // Drop it and count it in DroppedLines.
  kDrop,
  // Block the calling thread until there is room. Never from an I/O thread.
  kBlock,
  // Hand the formatted line back to the caller, which passes it to
  // EnqueueWhenRoom.
  kReturn,
};

// Formats one line from the base fields, the call's fields and an optional
// extra field (empty key: none), and queues it whole for the writer. Lines
// below the sink's level are dropped before any work is done. Returns the
// formatted line only for OnFull::kReturn when it was not queued; empty
// otherwise.
std::string Emit(Level level, std::string_view message, const LogInfo& base, const LogInfo& info,
                 std::string_view extra_key, const LogValue* extra, OnFull on_full = OnFull::kDrop);

// Queues a line that Emit handed back, suspending the calling coroutine
// (not its thread) until the writer has made room. An empty line completes
// at once. Lines that wait are queued in the order they started waiting.
// While it waits, the line keeps its io_context from running out of work.
// Cancelling the coroutine (through its cancellation slot) ends the wait
// with operation_aborted and drops the line, counted like any other.
boost::asio::awaitable<void> EnqueueWhenRoom(std::string line);

// Writes text straight to standard error, for the sink's own failures and
// for platform lines when no logger has been configured.
void WriteStderr(std::string_view text);

void UseJSONLayout(bool enabled);
void UseColorLayout(bool enabled);

}  // namespace lumatrace::logger::sink
