// Test fixture for the sink's own tests: the sink writes into a LogCapture,
// with the clock and the time zone pinned, and every setting these tests
// change (clock, text output, environment) is put back after each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "support/log_capture.h"

namespace lumatrace::logger::testing {

// 2024-03-05T07:08:09.123456789Z unless a test moves it.
extern std::chrono::system_clock::time_point fixed_now;
std::chrono::system_clock::time_point FixedClock();
std::chrono::system_clock::time_point DefaultFixedTime();

// Sets TZ for the process and re-reads it; the clock is set again so that
// cached local-time conversions are dropped.
void SetTimeZone(const char* tz);

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Output() const { return out_->Text(); }
  std::vector<std::string> Lines() const { return out_->TextLines(); }
  // The main logger of the process, as start-up builds it.
  std::shared_ptr<Logger> MainLogger();
  void UseJSON() { Logger::Discard()->SetJSONFormatter(true); }

  std::unique_ptr<lumatrace::testing::LogCapture> out_;
};

}  // namespace lumatrace::logger::testing
