#include "server/http/io_pool.h"

#include <fmt/format.h>
#include <sched.h>

#include <exception>

#include "logger/logger.h"
#include "server/http/fault_trace.h"

namespace lumatrace::server::http {

namespace {

// The cores this process may run on: a server pinned to a few cores gets one
// I/O thread per pinned core, not one per core of the machine.
size_t usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

// A connection's coroutine catches what its own body throws, but a composed
// operation (a parser filling its header store, a buffer growing) runs its
// steps in completion handlers, outside any coroutine, and what they throw
// leaves run() itself. Nothing of the thread's other connections is hurt by
// that: the throwing operation's handler, and with it the coroutine that
// waited on it, is destroyed on the way out. So the thread notes the fault
// and runs on; an I/O thread that ended would end the process.
void runContext(boost::asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      logger::textlog::Print(fmt::format("http: fault in an I/O thread's completion handler: {}",
                                         DescribeFault(std::current_exception())));
    }
  }
}

}  // namespace

IoPool::IoPool(size_t threads) {
  if (threads == 0) threads = usableCores();
  for (size_t i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is run by exactly one thread, which
    // lets Asio skip its internal locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] { runContext(*c); });
  }
}

IoPool::~IoPool() {
  for (auto& g : guards_) g.reset();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
}

boost::asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

IoPool& IoPool::Default() {
  static auto* pool = new IoPool(0);
  return *pool;
}

}  // namespace lumatrace::server::http
