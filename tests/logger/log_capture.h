// Test fixture for the process-wide sink: points it at an in-memory file,
// pins the clock and the time zone, and puts every sink setting back after
// each test so that tests do not leak layout or level into each other.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace lumatrace::logger::testing {

// 2024-03-05T07:08:09.123456789Z unless a test moves it.
extern std::chrono::system_clock::time_point fixed_now;
std::chrono::system_clock::time_point FixedClock();
std::chrono::system_clock::time_point DefaultFixedTime();

// Sets TZ for the process and re-reads it; the clock is set again so that
// cached local-time conversions are dropped.
void SetTimeZone(const char* tz);

// An anonymous in-memory file, read back whole. Reading flushes the sink
// first, since its writer thread writes lines some time after they are
// logged.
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

// Redirects file descriptor 2 into a MemFile for its lifetime.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Contents() const { return file_.Contents(); }

 private:
  MemFile file_;
  int saved_;
};

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Output() const { return out_->Contents(); }
  std::vector<std::string> Lines() const;
  // The main logger of the process, as start-up builds it.
  std::shared_ptr<Logger> MainLogger();
  void UseJSON() { Logger::Discard()->SetJSONFormatter(true); }

  std::unique_ptr<MemFile> out_;
};

}  // namespace lumatrace::logger::testing
