// Capturing what the process-wide log sink writes. The sink is a single
// process-wide object, so a capture also puts every sink setting it touches
// (output, level, layout) back when it ends: tests must not leak a layout or
// a level into each other. Every read of captured output goes through one
// place, so that a sink that writes from a thread of its own can be drained
// before the test looks.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace lumatrace::testing {

// An anonymous in-memory file, read back whole.
class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd() const { return fd_; }
  std::string Contents() const;

 private:
  int fd_;
};

// Redirects one of the process's own descriptors (standard output or error)
// into a MemFile for its lifetime; for what bypasses the sink's output, or
// follows the layout that writes to standard output.
class DescriptorCapture {
 public:
  explicit DescriptorCapture(int fd);
  ~DescriptorCapture();
  DescriptorCapture(const DescriptorCapture&) = delete;
  DescriptorCapture& operator=(const DescriptorCapture&) = delete;
  std::string Contents() const;

 private:
  MemFile file_;
  int fd_;
  int saved_;
};

// One captured line of the JSON layout: the object itself, with shorthands
// for the fields tests compare as text.
struct LogLine : boost::json::object {
  explicit LogLine(boost::json::object fields) : boost::json::object(std::move(fields)) {}
  // A string field as it is, any other value serialised; "" when absent.
  std::string str(std::string_view key) const;
  std::string msg() const { return str("msg"); }
};

// Points the process-wide sink at an in-memory file for its lifetime, at
// level info and in the chosen layout. Captures do not nest: the end of one
// puts the sink back to its defaults (standard error, info, automatic text
// layout), not to an enclosing capture.
class LogCapture {
 public:
  enum class Layout { kText, kJSON };

  explicit LogCapture(Layout layout = Layout::kText);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The descriptor the sink writes to, for a test that points it elsewhere
  // for a while and back.
  int fd() const { return file_.fd(); }

  // A logger built as start-up builds the main one (context "lumatrace");
  // made at the first call, so that it sees the environment the test set.
  const std::shared_ptr<logger::Logger>& logger() const;

  // Everything written so far.
  std::string Text() const;
  bool Has(std::string_view text) const;
  // Lines without their newline; an unfinished last line is included.
  std::vector<std::string> TextLines() const;

  // The finished lines, each parsed as a JSON object. An unfinished last
  // line is left out (another thread may still be writing it); a finished
  // line that is not a JSON object fails the test.
  std::vector<LogLine> Lines() const;
  std::vector<LogLine> With(std::string_view msg) const;

  // Bounded waits for lines written by other threads.
  bool WaitFor(std::string_view msg, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool WaitForText(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  MemFile file_;
  mutable std::shared_ptr<logger::Logger> logger_;
};

}  // namespace lumatrace::testing
