// The MQTT back-end: every record is split into small JSON messages on a
// topic tree per vehicle (one per vehicle-data field, per alert name, per
// error, one per connectivity event), so that a subscriber can follow one
// signal of one vehicle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "datastore/base/foreign_completion.h"
#include "datastore/base/producer_base.h"
#include "datastore/mqtt/config.h"
#include "datastore/mqtt/json.h"
#include "datastore/mqtt/options.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "telemetry/record.h"

namespace mqtt {
class async_client;
}

namespace lumatrace::datastore::mqtt {

// Replaces the zero settings by their defaults, in place.
void ApplyDefaults(Section& config);

// The confirmation of one message handed to the client: completed from the
// client's thread with the delivery's outcome, or at once when the client
// refused the message.
using PublishHandle = std::shared_ptr<ForeignCompletion<Error>>;

// The error of a confirmation that did not come within the budget.
extern const char kContextCanceled[];

// The handle's outcome if it completes within `limit`; with a limit of zero
// or less, its outcome only if it has already completed. Otherwise the error
// "context canceled".
boost::asio::awaitable<Error> waitTokenTimeout(PublishHandle handle,
                                               std::chrono::steady_clock::duration limit);

class TokenListener;

class Producer : public ProducerBase {
 public:
  // Use NewProducer.
  Producer(std::stop_token ctx, Section config, std::string ns, ProducerDeps deps);
  ~Producer() override;

  // Connects, retrying refused attempts at ConnectRetryInterval, for at most
  // five seconds. Blocks the calling thread: it is a start-up step.
  Error Connect();

  // Disconnects, giving pending deliveries DisconnectTimeout (or less, to
  // finish by `deadline`). Never fails.
  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point deadline) override;

  // What the producer hands to the client for one record, without waiting:
  // the confirmations in publish order, and the error that ended the record's
  // preparation (messages published before it stay published).
  struct Published {
    std::vector<PublishHandle> handles;
    Error err;
    bool unknownType = false;
  };
  Published publishRecord(const telemetry::Record& record, boost::asio::any_io_executor executor);

  logger::LogInfo createLogInfo(const telemetry::Record& record) const;
  const Section& config() const { return config_; }

 private:
  boost::asio::awaitable<Delivery> Deliver(
      const std::shared_ptr<const telemetry::Record>& record) override;

  class Publisher;
  Error publish(Publisher& p, const std::string& topic, const JsonValue& value);
  Error processVehicleFields(Publisher& p, const google::protobuf::Message& message);
  Error processVehicleAlerts(Publisher& p, const google::protobuf::Message& message);
  Error processVehicleErrors(Publisher& p, const google::protobuf::Message& message);
  Error processVehicleConnectivity(Publisher& p, const google::protobuf::Message& message);
  void updateMetrics(const std::string& recordType, size_t bytes) const;

  std::stop_token ctx_;
  const Section config_;
  const std::string namespace_;
  // Declared before the client so that it outlives every callback.
  std::unique_ptr<TokenListener> listener_;
  std::unique_ptr<::mqtt::async_client> client_;
  // Why the client could not be created (a malformed broker address);
  // Connect returns it.
  Error createErr_;
};

// Registers the package's counters with `collector` (once per process),
// gives the zero settings their defaults and creates the client, unconnected.
Result<std::shared_ptr<Producer>> NewProducer(Options options, metrics::MetricCollector* collector,
                                              ProducerDeps deps);

}  // namespace lumatrace::datastore::mqtt
