// The Redis back-end: every record is published on its vehicle's channel
// and/or on the channels live subscribers registered for that vehicle and
// record type in a sorted set (member: channel, score: the Unix second until
// which it is wanted).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "datastore/base/producer_base.h"
#include "datastore/redis/client.h"
#include "datastore/redis/options.h"
#include "metrics/metrics.h"

namespace lumatrace::telemetry {
class Record;
}

namespace lumatrace::datastore::redis {

// What a publish or a subscriber lookup gets when "publish_timeout" is 0.
inline constexpr std::chrono::seconds kDefaultPublishTimeout{5};
// The bound of the first PING at construction.
inline constexpr std::chrono::seconds kConnectPingTimeout{10};

class Producer final : public ProducerBase {
 public:
  Producer(std::unique_ptr<Client> client, Options options, ProducerDeps deps);

  // The first contact with the service: pings twice (the first ping bounded
  // by kConnectPingTimeout, the second by the producer's own timeout) and
  // logs "redis_registered". Runs at start-up, on a thread that may block.
  Error Connect();

  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point deadline) override;

  // The steps of Deliver, visible for tests.
  std::string vinChannel(const telemetry::Record& record) const;
  boost::asio::awaitable<Result<std::vector<std::string>>> subscriberChannels(
      const telemetry::Record& record);
  boost::asio::awaitable<Result<std::vector<std::string>>> channelsForRecord(
      const telemetry::Record& record);

  std::chrono::nanoseconds timeout() const { return timeout_; }
  Client& client() { return *client_; }

 private:
  boost::asio::awaitable<Delivery> Deliver(
      const std::shared_ptr<const telemetry::Record>& record) override;

  std::unique_ptr<Client> client_;
  std::chrono::nanoseconds timeout_;
  Options options_;
};

// Checks the options and builds the client, which dials nothing yet.
Result<std::shared_ptr<Producer>> NewProducer(Options options, metrics::MetricCollector* collector,
                                              ProducerDeps deps);

}  // namespace lumatrace::datastore::redis
