// What every back-end shares: the reliable-acknowledgement hand-over and
// error reports that go both to the error-tracking service and to the log.
// A back-end derives from ProducerBase and writes only Deliver and Close;
// the server sees nothing of this but telemetry::Producer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// What a back-end's delivery step found out about one record.
struct Delivery {
  // Reported (notice, then error line) and counted by the base.
  struct Failure {
    std::string_view name;  // a snake_case literal: outlives the delivery
    Error err;
    logger::LogInfo info;
    // Incremented by 1 under "record_type"; null: nothing is counted.
    metrics::adapter::Counter* counter = nullptr;
  };

  // The service confirmed the whole record: only then is it acknowledged.
  bool confirmed = true;
  std::vector<Failure> failures;

  // After the acknowledgement, in this order: a DEBUG line under this name
  // (none when empty), then `published` by 1 and `publishedBytes` by the
  // payload length, both under "record_type". Counters that move per
  // message rather than per record stay with the back-end.
  std::string_view dispatched;
  logger::LogInfo dispatchedInfo;
  metrics::adapter::Counter* published = nullptr;
  metrics::adapter::Counter* publishedBytes = nullptr;

  static Delivery Failed(std::string_view name, Error err, logger::LogInfo info = {},
                         metrics::adapter::Counter* counter = nullptr) {
    Delivery d;
    d.confirmed = false;
    d.failures.push_back({name, std::move(err), std::move(info), counter});
    return d;
  }
  // Not delivered and nothing to report (the back-end is stopping).
  static Delivery Dropped() {
    Delivery d;
    d.confirmed = false;
    return d;
  }
  void Fail(std::string_view name, Error err, logger::LogInfo info,
            metrics::adapter::Counter* counter) {
    confirmed = false;
    failures.push_back({name, std::move(err), std::move(info), counter});
  }
};

class ProducerBase : public telemetry::Producer {
 public:
  // `reliableAckCounter` (e.g. "kinesis_reliable_ack_total", label
  // "record_type") may be null.
  ProducerBase(ProducerDeps deps, std::shared_ptr<metrics::adapter::Counter> reliableAckCounter);

  bool IsReliableAckSource(const std::string& txType) const {
    return deps_.reliableAckTxTypes.contains(txType);
  }

  // Runs the back-end's Deliver, then either reports its failures or, for a
  // confirmed record, acknowledges it (for a type this back-end confirms)
  // and writes what Deliver left for afterwards. Being the one place that
  // acknowledges is what keeps a failed record from ever being confirmed.
  boost::asio::awaitable<void> Produce(std::shared_ptr<const telemetry::Record> record) final;

 protected:
  // Hands the record to the service and waits for its answer. Failures are
  // returned, not reported: the base reports them. Only Produce calls it,
  // and its record outlives the call, so the reference costs no count.
  virtual boost::asio::awaitable<Delivery> Deliver(
      const std::shared_ptr<const telemetry::Record>& record) = 0;

  // First to the error-tracking service, then the error line, under the
  // same snake_case name and fields. For failures outside Deliver (set-up).
  void ReportError(std::string_view message, const Error& err, const logger::LogInfo& info);

  const ProducerDeps& deps() const { return deps_; }
  const logger::Logger& log() const { return *deps_.logger; }

 private:
  // For a record type this back-end confirms: waits until the
  // acknowledgement task takes the record, then counts it; for any other
  // type nothing. A closed channel (the server is stopping, or the task has
  // failed) ends the wait at once; that is logged, since the device then
  // gets no acknowledgement.
  boost::asio::awaitable<void> acknowledge(const std::shared_ptr<const telemetry::Record>& record);
  void afterAcknowledgement(const telemetry::Record& record, const Delivery& delivery) const;
  void reportFailures(const telemetry::Record& record, const Delivery& delivery);

  ProducerDeps deps_;
  std::shared_ptr<metrics::adapter::Counter> reliableAckCounter_;
};

}  // namespace lumatrace::datastore
