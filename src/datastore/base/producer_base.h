// What every back-end shares: the reliable-acknowledgement hand-over and
// error reports that go both to the error-tracking service and to the log.
// A back-end derives from ProducerBase and writes only Produce and Close;
// the server sees nothing of this but telemetry::Producer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "logger/logger.h"
#include "metrics/adapter/adapter.h"
#include "telemetry/producer.h"

namespace lumatrace::reporting {
class Reporter;
}

namespace lumatrace::datastore {

// The server's shared parts a back-end is built with.
struct ProducerDeps {
  std::string dispatcher;  // "kinesis", "redis", ...
  std::shared_ptr<logger::Logger> logger;
  // May be null, or hold no notifier: reports then reach the log only.
  std::shared_ptr<reporting::Reporter> reporter;
  std::shared_ptr<telemetry::AckChannel> ackChan;
  // The record types this back-end confirms to the device.
  std::set<std::string> reliableAckTxTypes;
};

class ProducerBase : public telemetry::Producer {
 public:
  // `reliableAckCounter` (e.g. "kinesis_reliable_ack_total", label
  // "record_type") may be null.
  ProducerBase(ProducerDeps deps, std::shared_ptr<metrics::adapter::Counter> reliableAckCounter);

  bool IsReliableAckSource(const std::string& txType) const {
    return deps_.reliableAckTxTypes.contains(txType);
  }

 protected:
  // After the service confirmed the whole record. For a record type this
  // back-end confirms: waits until the acknowledgement task takes the
  // record, then counts it; for any other type nothing. A closed channel
  // (the server is stopping, or the task has failed) ends the wait at once;
  // that is logged, since the device then gets no acknowledgement.
  boost::asio::awaitable<void> ProcessReliableAck(std::shared_ptr<const telemetry::Record> record);

  // First to the error-tracking service, then the error line, under the
  // same snake_case name and fields.
  void ReportError(std::string_view message, const Error& err, const logger::LogInfo& info);

  const ProducerDeps& deps() const { return deps_; }
  const logger::Logger& log() const { return *deps_.logger; }

 private:
  ProducerDeps deps_;
  std::shared_ptr<metrics::adapter::Counter> reliableAckCounter_;
};

}  // namespace lumatrace::datastore
