/*
 * Turns the log sink's running total of dropped lines into counter increments: a coroutine sleeps,
 * reads the total and adds the difference.
 */
#include "app/log_metrics.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.h"

namespace lumatrace::app {

boost::asio::awaitable<void> CountDroppedLogLines(
    std::shared_ptr<metrics::MetricCollector> collector,
    std::chrono::steady_clock::duration period) {
  auto counter = collector->RegisterCounter(
      {"log_lines_dropped_total", "Log lines dropped because the log output was too slow.", {}});
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Drops before this point are not added: from 5 here, a next reading of 8 adds 3.
  uint64_t counted = logger::sink::DroppedLines();
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // as_tuple delivers a cancelled wait as a value, so the loop ends without an exception.
    if (ec) co_return;
    const uint64_t now = logger::sink::DroppedLines();
    // Skips idle periods and keeps the unsigned subtraction from wrapping.
    if (now > counted) counter->Add(static_cast<int64_t>(now - counted), {});
    counted = now;
  }
}

}  // namespace lumatrace::app
