// The back-end that writes each record to a data stream: one PutRecord per
// record, into the stream of its record type, keyed by the VIN, carrying the
// payload bytes unchanged.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "clients/aws/kinesis.h"
#include "datastore/base/producer_base.h"
#include "metrics/metrics.h"

namespace lumatrace::datastore::kinesis {

struct ProducerOptions {
  int64_t maxRetries = 1;
  // Record type -> stream name.
  std::map<std::string, std::string> streams;
  std::string overrideHost;
  // The client's other settings (environment, timeouts); the three above
  // replace theirs.
  clients::aws::KinesisOptions client;
};

class Producer final : public ProducerBase {
 public:
  Producer(ProducerDeps deps, std::map<std::string, std::string> streams,
           std::unique_ptr<clients::aws::KinesisClient> client);

  boost::asio::awaitable<void> Produce(std::shared_ptr<const telemetry::Record> record) override;
  // Nothing is buffered: every Produce has finished once the connections
  // have ended. The client's threads stop with the producer.
  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point deadline) override;

  const clients::aws::KinesisClient& client() const { return *client_; }

 private:
  std::map<std::string, std::string> streams_;
  std::unique_ptr<clients::aws::KinesisClient> client_;
};

// Registers the counters with `collector` (once per process), builds the
// client and tries it with a ListStreams call.
Result<std::shared_ptr<Producer>> NewProducer(ProducerOptions options,
                                              metrics::MetricCollector* collector,
                                              ProducerDeps deps);

}  // namespace lumatrace::datastore::kinesis
