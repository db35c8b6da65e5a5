/*
 * Collects log output in anonymous memory files so that tests can read it back as text, lines or
 * parsed JSON objects. LogCapture points the process-wide sink at such a file, while
 * DescriptorCapture redirects a whole file descriptor. Reads through either one flush the sink
 * first and then take the file from its start, so a query, or one round of a wait, sees what was
 * written up to then.
 */
#include "log_capture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "process.h"

namespace lumatrace::testing {
namespace {

void flushSink() { logger::sink::Flush(); }

}  // namespace

MemFile::MemFile() : fd_(memfd_create("lumatrace-log", 0)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
}

MemFile::~MemFile() { close(fd_); }

std::string MemFile::Contents() const {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file offset alone. Duplicated descriptors share that offset with their
    // writers, so a seek here could make the next write land in the wrong place.
    const ssize_t n = pread(fd_, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

DescriptorCapture::DescriptorCapture(int fd) : fd_(fd), saved_(dup(fd)) {
  if (saved_ < 0 || dup2(file_.fd(), fd_) < 0) throw std::runtime_error("dup2 failed");
}

DescriptorCapture::~DescriptorCapture() {
  dup2(saved_, fd_);
  close(saved_);
}

std::string DescriptorCapture::Contents() const {
  flushSink();
  return file_.Contents();
}

// The number 5 gives "5" and true gives "true"; a missing key and an empty string look the same.
std::string LogLine::str(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return {};
  if (it->value().is_string()) return std::string(it->value().as_string());
  return boost::json::serialize(it->value());
}

LogCapture::LogCapture(Layout layout) {
  logger::sink::SetOutputFd(file_.fd());
  logger::sink::SetLevel(logger::Level::kInfo);
  logger::Logger::Discard()->SetJSONFormatter(layout == Layout::kJSON);
}

LogCapture::~LogCapture() {
  logger::Logger::Discard()->SetJSONFormatter(false);
  // The sink must leave file_ here, since the file is closed when the members are destroyed after
  // this body.
  logger::sink::SetOutputFd(STDERR_FILENO);
  logger::sink::SetLevel(logger::Level::kInfo);
}

const std::shared_ptr<logger::Logger>& LogCapture::logger() const {
  if (!logger_) {
    auto made = logger::Logger::NewStructuredLogger("lumatrace", {}, nullptr);
    if (!made.ok()) throw std::runtime_error("logger: " + made.err.message());
    logger_ = made.value;
  }
  return logger_;
}

std::string LogCapture::Text() const {
  flushSink();
  return file_.Contents();
}

bool LogCapture::Has(std::string_view text) const { return Text().find(text) != std::string::npos; }

std::vector<std::string> LogCapture::TextLines() const {
  std::vector<std::string> lines;
  const std::string all = Text();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    // For a, newline, b this adds b as the last line. Text that ends in a newline leaves the loop
    // without coming here, so no empty line is added.
    if (end == std::string::npos) {
      lines.push_back(all.substr(start));
      break;
    }
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<LogLine> LogCapture::Lines() const {
  std::vector<LogLine> out;
  const std::string text = Text();
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    const std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
      // A non-fatal failure: the test is marked as failed, but the remaining lines are still
      // parsed.
      ADD_FAILURE() << "log line is not a JSON object: " << line;
      continue;
    }
    out.emplace_back(std::move(v.as_object()));
  }
  return out;
}

std::vector<LogLine> LogCapture::With(std::string_view msg) const {
  std::vector<LogLine> out;
  for (auto& l : Lines()) {
    if (l.msg() == msg) out.push_back(std::move(l));
  }
  return out;
}

bool LogCapture::WaitFor(std::string_view msg, size_t count,
                         std::chrono::milliseconds timeout) const {
  return testing::WaitFor([&] { return With(msg).size() >= count; }, timeout);
}

bool LogCapture::WaitForText(std::string_view text, std::chrono::milliseconds timeout) const {
  // Has searches the raw text, so this can match inside a line that is still being written, unlike
  // WaitFor.
  return testing::WaitFor([&] { return Has(text); }, timeout);
}

}  // namespace lumatrace::testing
