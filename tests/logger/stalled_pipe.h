// A log output that has stopped moving, for tests of what the sink does
// when its writer thread falls behind. Header-only so that tests of other
// packages can use it without the logger tests' helpers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "logger/logger.h"

namespace lumatrace::logger::testing {

// A pipe that is already full and that nobody reads until the test says so:
// the first write the sink's writer makes to it blocks.
class StalledPipe {
 public:
  StalledPipe() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    const int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(512, '#');
    while (write(fds_[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(fds_[1], F_SETFL, flags);
  }
  // Unsticks the sink even when an assertion ended the test early.
  ~StalledPipe() {
    if (fds_[1] >= 0) {
      StartDraining();
      sink::SetOutputFd(STDERR_FILENO);
      Finish();
    }
    close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }

  void StartDraining() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = read(fds_[0], buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Everything written to the pipe after the filler, once the sink has been
  // pointed elsewhere.
  std::string Finish() {
    close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
    const size_t start = received_.find_first_not_of('#');
    return start == std::string::npos ? std::string() : received_.substr(start);
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string received_;
};

}  // namespace lumatrace::logger::testing
