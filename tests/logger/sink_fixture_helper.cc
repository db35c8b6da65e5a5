/*
 * Prepares the sink for a test: SetUp restores the fixed time and UTC before it creates the
 * capture, and TearDown drops the capture before it resets the clock, the text output and the
 * environment.
 */
#include <stdlib.h>

#include <ctime>

#include "logger/sink_fixture.h"

namespace lumatrace::logger::testing {

using namespace std::chrono;

system_clock::time_point DefaultFixedTime() {
  return sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + nanoseconds{123456789};
}

system_clock::time_point fixed_now = DefaultFixedTime();

system_clock::time_point FixedClock() { return fixed_now; }

void SetTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
  sink::SetClock(&FixedClock);
}

void SinkTest::SetUp() {
  unsetenv("SUPPRESS_TLS_HANDSHAKE_ERROR_LOGGING");
  fixed_now = DefaultFixedTime();
  SetTimeZone("UTC");
  out_ = std::make_unique<lumatrace::testing::LogCapture>();
}

void SinkTest::TearDown() {
  out_.reset();
  sink::SetClock(nullptr);
  textlog::SetOutput(nullptr);
  unsetenv("SUPPRESS_TLS_HANDSHAKE_ERROR_LOGGING");
}

std::shared_ptr<Logger> SinkTest::MainLogger() {
  auto made = Logger::NewStructuredLogger("lumatrace", {}, nullptr);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(made.ok()) << made.err.message();
  return made.value;
}

}  // namespace lumatrace::logger::testing
