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

struct ProducerSettings {
  // 0: kDefaultPublishTimeout.
  std::chrono::nanoseconds publishTimeout{0};
  bool publishVINTopics = false;
  std::string subscriberSetPrefix;
  std::string ns;
};

class Producer final : public ProducerBase {
 public:
  Producer(std::unique_ptr<Client> client, ProducerSettings settings, ProducerDeps deps);

  boost::asio::awaitable<void> Produce(std::shared_ptr<const telemetry::Record> record) override;
  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point deadline) override;

  // The steps of Produce, visible for tests.
  std::string vinChannel(const telemetry::Record& record) const;
  boost::asio::awaitable<Result<std::vector<std::string>>> subscriberChannels(
      const telemetry::Record& record);
  boost::asio::awaitable<Result<std::vector<std::string>>> channelsForRecord(
      const telemetry::Record& record);

  std::chrono::nanoseconds timeout() const { return timeout_; }
  Client& client() { return *client_; }

 private:
  std::unique_ptr<Client> client_;
  std::chrono::nanoseconds timeout_;
  ProducerSettings settings_;
};

// Checks the settings, connects and pings twice (the first ping bounded by
// kConnectPingTimeout), and logs "redis_registered". Runs at start-up, on a
// thread that may block.
Result<std::shared_ptr<Producer>> NewProducer(const ClientOptions& options,
                                              ProducerSettings settings,
                                              metrics::MetricCollector* collector,
                                              ProducerDeps deps);

}  // namespace lumatrace::datastore::redis
