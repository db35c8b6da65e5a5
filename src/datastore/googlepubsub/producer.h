// The Pub/Sub back-end: one message per record on the topic
// "<namespace>_<record type>", with the record's payload bytes as data and
// its metadata as attributes, published over gRPC to the Publisher service.
//
// Where it connects is decided by the environment, as the service's own
// tools do: PUBSUB_EMULATOR_HOST (non-empty) names an emulator reached over a
// plain connection; otherwise the real service is reached over TLS with
// Google's default credentials (GOOGLE_APPLICATION_CREDENTIALS, the gcloud
// user file, the metadata server).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "datastore/base/producer_base.h"
#include "metrics/metrics.h"

namespace grpc {
class Channel;
}

namespace lumatrace::datastore::googlepubsub {

// Times and retries beneath each call. The defaults are what the server runs
// with; tests shorten them.
struct Options {
  // The project the topics belong to, and the prefix of their names.
  std::string projectID;
  std::string ns;
  // The whole of one Publish, retries included. A record whose message is not
  // confirmed by then fails with "pubsub_err".
  std::chrono::milliseconds publishTimeout{10'000};
  // One GetTopic or CreateTopic at start-up.
  std::chrono::milliseconds adminTimeout{30'000};
  // Attempts (first one included) of a call that failed with UNAVAILABLE,
  // within its timeout.
  int maxAttempts = 3;
  // Publishes of one topic in flight at once. Messages that find them all
  // busy wait and go together, as one request, when the next one returns.
  int maxOutstandingPublishes = 4;
  // Connections to the service; a topic's Publishes take them in turn.
  int channels = 4;
  // How soon a broken connection is tried again: the first retry waits
  // minReconnectBackoff, later ones grow up to maxReconnectBackoff. While
  // the connection is down, publishes fail at once rather than queue.
  std::chrono::milliseconds minReconnectBackoff{500};
  std::chrono::milliseconds maxReconnectBackoff{5'000};
};

// `Options::channels` channels to the Publisher service for `projectID`,
// each with a connection of its own, reached as the environment says (see
// above). Creating them does not reach the service.
Result<std::vector<std::shared_ptr<grpc::Channel>>> configurePubsub(const std::string& projectID,
                                                                    const Options& options);

class Producer final : public ProducerBase {
 public:
  Producer(std::string projectID, std::string ns,
           std::vector<std::shared_ptr<grpc::Channel>> channels, ProducerDeps deps,
           Options options);
  ~Producer() override;

  // Makes sure the topic of each record type exists, in the given order;
  // the first failure is reported ("pubsub_topic_creation_error"), counted
  // ("pubsub_not_connected_total") and returned, and ends the walk. Runs at
  // start-up, before vehicles are accepted, and waits for each call.
  Error ProvisionTopics(const std::vector<std::string>& recordTypes);

  // Refuses new records, waits (by `deadline` at the latest) for the
  // messages still in flight, then releases the channel. Messages unanswered
  // at the deadline are cancelled and fail as "pubsub_err": no callback of
  // gRPC may outlive the executors it would post to.
  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point deadline) override;

  // "projects/<project>/topics/<name>".
  std::string TopicPath(const std::string& topicName) const;
  // "<namespace>_<record type>".
  std::string TopicName(const std::string& recordType) const;

 private:
  // Publishes the record's message and resumes on the caller's executor once
  // the service has answered; the waiting costs no thread.
  boost::asio::awaitable<Delivery> Deliver(
      const std::shared_ptr<const telemetry::Record>& record) override;

  // Exists → done; missing → created.
  Error createTopicIfNotExists(const std::string& topicName);

  // The generated stub and the per-topic batching, kept out of this header.
  struct Sender;

  std::string projectID_;
  std::string namespace_;
  Options options_;
  // Read by every Deliver, dropped once by Close.
  std::atomic<std::shared_ptr<Sender>> sender_;
  std::atomic<bool> closed_{false};
};

// Registers the package's counters (once per process), makes the channels
// as configurePubsub says ("pubsub_connect_error <cause>" on failure) and
// logs "pubsub_registered". The service is first reached by ProvisionTopics.
Result<std::shared_ptr<Producer>> NewProducer(Options options, metrics::MetricCollector* collector,
                                              ProducerDeps deps);

}  // namespace lumatrace::datastore::googlepubsub
