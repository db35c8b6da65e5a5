// Log lines the sink had to drop (its queue was full behind a slow output)
// as the counter "log_lines_dropped_total", so that an operator's alert can
// see what the log itself could not say in time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "metrics/metrics.h"

namespace lumatrace::app {

inline constexpr std::chrono::seconds kDroppedLinesPeriod{10};

// Adds the lines dropped since the last look to the counter, every `period`,
// for as long as its executor runs.
boost::asio::awaitable<void> CountDroppedLogLines(
    std::shared_ptr<metrics::MetricCollector> collector,
    std::chrono::steady_clock::duration period = kDroppedLinesPeriod);

}  // namespace lumatrace::app
