// A UDP socket bound to 127.0.0.1 on a free port that collects every
// datagram it receives on a thread of its own, so that a burst from the
// client never overflows the kernel's receive buffer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumatrace::metrics::testing {

class UdpReceiver {
 public:
  // Binds to `port` (0: any free port); check ok() afterwards.
  explicit UdpReceiver(uint16_t port = 0);
  ~UdpReceiver();

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> datagrams() const;
  // Every line of every datagram so far, in arrival order, newlines removed.
  std::vector<std::string> lines() const;
  // Waits until at least `count` lines have arrived or `timeout` passes.
  bool WaitForLines(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void run();

  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> datagrams_;
  size_t line_count_ = 0;
  std::thread thread_;
};

}  // namespace lumatrace::metrics::testing
