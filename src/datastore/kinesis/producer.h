// The back-end that writes each record to a data stream: one PutRecord per
// record, into the stream of its record type, keyed by the VIN, carrying the
// payload bytes unchanged.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "clients/aws/kinesis.h"
#include "datastore/base/producer_base.h"
#include "datastore/kinesis/options.h"
#include "metrics/metrics.h"

namespace lumatrace::datastore::kinesis {

class Producer final : public ProducerBase {
 public:
  Producer(ProducerDeps deps, std::map<std::string, std::string> streams,
           std::unique_ptr<clients::aws::KinesisClient> client);

  // Nothing is buffered: every Produce has finished once the connections
  // have ended. The client's threads stop with the producer.
  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point deadline) override;

  // The first contact with the service: one ListStreams call. Runs at
  // start-up, on a thread that may block.
  Error Connect();

  const clients::aws::KinesisClient& client() const { return *client_; }

 private:
  boost::asio::awaitable<Delivery> Deliver(
      const std::shared_ptr<const telemetry::Record>& record) override;

  std::map<std::string, std::string> streams_;
  std::unique_ptr<clients::aws::KinesisClient> client_;
};

// Registers the counters with `collector` (once per process) and builds the
// client, which dials nothing yet.
Result<std::shared_ptr<Producer>> NewProducer(Options options, metrics::MetricCollector* collector,
                                              ProducerDeps deps);

}  // namespace lumatrace::datastore::kinesis
