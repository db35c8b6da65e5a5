/*
 * Pins the clock and the time zone and routes sink output into anonymous memory files that tests
 * read back as text. SetUp points the sink at a fresh MemFile, and Lines splits what Output gets
 * from Contents, which flushes the sink before it reads. The clock, TZ and the sink's settings
 * belong to the whole process, so SetUp and TearDown both set them.
 */
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>

#include "logger/log_capture.h"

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

MemFile::MemFile() : fd_(memfd_create("lumatrace-log", 0)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
}

MemFile::~MemFile() { close(fd_); }

std::string MemFile::Contents() const {
  sink::Flush();
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so a read between two lines does not move
    // where the next write lands.
    const ssize_t n = pread(fd_, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

StderrCapture::StderrCapture() : saved_(dup(STDERR_FILENO)) { dup2(file_.fd(), STDERR_FILENO); }

StderrCapture::~StderrCapture() {
  dup2(saved_, STDERR_FILENO);
  close(saved_);
}

void SinkTest::SetUp() {
  unsetenv("SUPPRESS_TLS_HANDSHAKE_ERROR_LOGGING");
  out_ = std::make_unique<MemFile>();
  fixed_now = DefaultFixedTime();
  SetTimeZone("UTC");
  sink::SetLevel(Level::kInfo);
  Logger::Discard()->SetJSONFormatter(false);
  sink::SetOutputFd(out_->fd());
}

void SinkTest::TearDown() {
  Logger::Discard()->SetJSONFormatter(false);
  sink::SetOutputFd(STDERR_FILENO);
  sink::SetLevel(Level::kInfo);
  sink::SetClock(nullptr);
  textlog::SetOutput(nullptr);
  unsetenv("SUPPRESS_TLS_HANDSHAKE_ERROR_LOGGING");
  // Closed last, once the sink points at stderr again; otherwise the sink would still hold a
  // closed descriptor.
  out_.reset();
}

// Text after the last newline still counts as a line: "a\n\nb" gives "a", "" and "b", while "a\n"
// gives just "a".
std::vector<std::string> SinkTest::Lines() const {
  std::vector<std::string> lines;
  const std::string all = Output();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(all.substr(start));
      break;
    }
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::shared_ptr<Logger> SinkTest::MainLogger() {
  auto made = Logger::NewStructuredLogger("lumatrace", {}, nullptr);
  EXPECT_TRUE(made.ok()) << made.err.message();
  return made.value;
}

}  // namespace lumatrace::logger::testing
