// The I/O threads of the listeners: a fixed set of threads, each running its
// own io_context. An accepted connection is bound to one of them for its
// whole life, so a connection's coroutines never need a lock or a strand.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace lumatrace::server::http {

class IoPool {
 public:
  // `threads` 0 means one per core the process may run on.
  explicit IoPool(size_t threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The context for the next connection, round robin.
  boost::asio::io_context& Next();
  size_t size() const { return contexts_.size(); }

  // The process-wide pool, started on first use and never stopped: the
  // listeners serve until the process ends.
  static IoPool& Default();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace lumatrace::server::http
