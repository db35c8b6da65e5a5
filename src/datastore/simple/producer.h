// The logging back-end: every record becomes one structured log line, its
// decoded payload turned into a map of plain values first.
#pragma once

#include <memory>

#include "common/error.h"
#include "datastore/base/producer_base.h"
#include "datastore/simple/options.h"
#include "logger/logger.h"
#include "logger/value.h"
#include "metrics/metrics.h"
#include "telemetry/producer.h"
#include "telemetry/record.h"

namespace lumatrace::datastore::simple {

// Writes through the logger of its dependencies. Never a reliable-
// acknowledgement source, since a log line confirms nothing to a device, and
// it has nothing to report but its own log line: so it needs none of
// ProducerBase, and its line is written without the extra step a delivery
// takes there.
class Producer : public telemetry::Producer {
 public:
  Producer(Options options, ProducerDeps deps);

  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point deadline) override;
  // Writes "record_payload", or "record_logging_error" for a record without
  // a decoded message of a known kind. Suspends only while the log queue is
  // full.
  boost::asio::awaitable<void> Produce(std::shared_ptr<const telemetry::Record> record) override;

  // The work of Produce, callable without a coroutine (benchmarks, tests).
  // Blocks the calling thread while the log queue is full, so it is not for
  // I/O threads.
  void produce(const telemetry::Record& record) const;

  // The record's decoded message as a log value, chosen by its kind.
  Result<logger::LogValue> recordToLogMap(const telemetry::Record& record,
                                          std::string_view vin) const;

  const Options& options() const { return options_; }

 private:
  // Formats the record's line during the call; the result only waits for
  // room in the log queue.
  boost::asio::awaitable<void> logRecord(const telemetry::Record& record) const;

  Options options_;
  std::shared_ptr<logger::Logger> logger_;
};

Result<std::shared_ptr<Producer>> NewProducer(Options options, metrics::MetricCollector* collector,
                                              ProducerDeps deps);

}  // namespace lumatrace::datastore::simple
