#include "datastore/googlepubsub/producer.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "datastore/base/foreign_completion.h"
#include "datastore/googlepubsub/publisher.grpc.pb.h"
#include "metrics/registered.h"
#include "telemetry/record.h"

namespace lumatrace::datastore::googlepubsub {

namespace asio = boost::asio;
namespace v1 = google::pubsub::v1;

namespace {

constexpr const char* kServiceAddress = "pubsub.googleapis.com:443";

struct PubsubMetrics {
  std::shared_ptr<metrics::adapter::Counter> notConnectedTotal;
  std::shared_ptr<metrics::adapter::Counter> publishTotal;
  std::shared_ptr<metrics::adapter::Counter> publishTotalBytes;
  std::shared_ptr<metrics::adapter::Counter> err;
  std::shared_ptr<metrics::adapter::Counter> reliableAckTotal;
};

void registerMetrics(metrics::MetricCollector& c, PubsubMetrics& m) {
  auto counter = [&](const char* name, const char* help) {
    return c.RegisterCounter({name, help, {"record_type"}, {"record_type"}});
  };
  m.notConnectedTotal =
      counter("pubsub_not_connected_total",
              "The number of times pubsub has not been connected when attempting to produce.");
  m.publishTotal = counter("pubsub_publish_total", "The number of messages published to pubsub.");
  m.publishTotalBytes =
      counter("pubsub_publish_total_bytes", "The number of bytes published to pubsub.");
  m.err = counter("pubsub_err", "The number of errors while publishing to pubsub.");
  m.reliableAckTotal =
      counter("pubsub_reliable_ack_total",
              "The number of records produced to pubsub for which we sent a reliable ACK.");
}

metrics::Registered<PubsubMetrics>& metricSet() {
  static metrics::Registered<PubsubMetrics> set(registerMetrics);
  return set;
}

const PubsubMetrics& pubsubMetrics() { return metricSet().Get(); }

const char* codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNRECOGNIZED";
  }
}

Error statusError(std::string_view call, const grpc::Status& status) {
  return Error::Format("{}: {}: {}", call, codeName(status.error_code()), status.error_message());
}

// Retries beneath every call of the service: only UNAVAILABLE (the
// connection failed or the service shed load), which the service documents
// as safe to retry. A retried Publish may store a message twice, which
// Pub/Sub's at-least-once delivery already allows for.
std::string serviceConfig(const Options& o) {
  return fmt::format(
      R"({{"methodConfig":[{{"name":[{{"service":"google.pubsub.v1.Publisher"}}],)"
      R"("retryPolicy":{{"maxAttempts":{},"initialBackoff":"0.100s","maxBackoff":"1s",)"
      R"("backoffMultiplier":2,"retryableStatusCodes":["UNAVAILABLE"]}}}}]}})",
      std::max(o.maxAttempts, 2));
}

std::chrono::system_clock::time_point after(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

using Completion = ForeignCompletion<grpc::Status>;

// A message waiting for its Publish, and the record's coroutine waiting for
// the answer.
struct Pending {
  v1::PubsubMessage message;
  size_t size = 0;
  std::chrono::system_clock::time_point enqueued;
  std::shared_ptr<Completion> done;
};

// The messages of one topic not yet sent, and how many Publishes of the
// topic are outstanding.
struct TopicQueue {
  TopicQueue(std::string n, std::string p) : name(std::move(n)), path(std::move(p)) {}
  const std::string name;
  const std::string path;
  std::mutex mu;
  std::deque<Pending> queued;
  int outstanding = 0;
};

// One Publish in flight: gRPC reads and writes these until it calls back, so
// they live as long as the callback holds them.
struct PublishCall {
  grpc::ClientContext context;
  v1::PublishRequest request;
  v1::PublishResponse response;
  std::vector<std::shared_ptr<Completion>> waiters;
  std::shared_ptr<TopicQueue> queue;
};

// The service's limits per request are 1000 messages and 10 MB.
constexpr size_t kMaxBatchMessages = 1000;
constexpr size_t kMaxBatchBytes = 9 * 1024 * 1024;

Delivery failed(const telemetry::Record& record, const std::string& topicName, Error err) {
  return Delivery::Failed("pubsub_err", std::move(err),
                          {{"topic_name", topicName}, {"txid", record.Txid}},
                          pubsubMetrics().err.get());
}

}  // namespace

// Sends the messages of each topic: a message goes out at once while fewer
// than maxOutstandingPublishes of its topic are in flight; otherwise it
// waits, and the next answer of that topic sends everything waiting as one
// request. A light load thus costs no added delay, and a heavy one is
// carried by few, large requests. Each message still gets its own answer.
// Lives as long as the producer or its last outstanding Publish.
struct Producer::Sender : std::enable_shared_from_this<Producer::Sender> {
  Sender(const std::vector<std::shared_ptr<grpc::Channel>>& channels, Options o) : options(o) {
    for (const auto& channel : channels) stubs.push_back(v1::Publisher::NewStub(channel));
  }

  v1::Publisher::Stub& stub() { return *stubs.front(); }

  // The queue of a record type's topic; `names` gives the topic's name and
  // path on the type's first record, so later ones format neither.
  template <typename Names>
  std::shared_ptr<TopicQueue> QueueFor(const std::string& recordType, Names names) {
    {
      std::shared_lock lock(topicsMu);
      if (auto it = topics.find(recordType); it != topics.end()) return it->second;
    }
    auto [name, path] = names();
    std::unique_lock lock(topicsMu);
    auto& q = topics[recordType];
    if (!q) q = std::make_shared<TopicQueue>(std::move(name), std::move(path));
    return q;
  }

  void Enqueue(const std::shared_ptr<TopicQueue>& q, Pending pending) {
    unconfirmed.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(q->mu);
    q->queued.push_back(std::move(pending));
    if (q->outstanding < std::max(options.maxOutstandingPublishes, 1)) startNext(q, lock);
  }

  // Closing: what is in flight is cancelled, what waits is failed.
  void CancelAll() {
    cancelled.store(true);
    std::lock_guard lock(callsMu);
    for (PublishCall* call : calls) call->context.TryCancel();
  }

  int64_t Unconfirmed() const { return unconfirmed.load(std::memory_order_acquire); }

  std::vector<std::unique_ptr<v1::Publisher::Stub>> stubs;
  const Options options;

 private:
  // With `lock` held on a non-empty queue: takes a batch from its front and
  // sends it, unlocked.
  void startNext(const std::shared_ptr<TopicQueue>& q, std::unique_lock<std::mutex>& lock) {
    std::vector<Pending> batch;
    size_t bytes = 0;
    while (!q->queued.empty() && batch.size() < kMaxBatchMessages) {
      size_t size = q->queued.front().size;
      if (!batch.empty() && bytes + size > kMaxBatchBytes) break;
      bytes += size;
      batch.push_back(std::move(q->queued.front()));
      q->queued.pop_front();
    }
    ++q->outstanding;
    lock.unlock();
    send(q, std::move(batch));
  }

  void send(const std::shared_ptr<TopicQueue>& q, std::vector<Pending> batch) {
    auto call = std::make_shared<PublishCall>();
    call->queue = q;
    call->request.set_topic(q->path);
    // The oldest message's own deadline: no record waits longer than
    // publishTimeout for its answer, however long it was queued.
    call->context.set_deadline(batch.front().enqueued + options.publishTimeout);
    call->request.mutable_messages()->Reserve(static_cast<int>(batch.size()));
    call->waiters.reserve(batch.size());
    for (auto& pending : batch) {
      *call->request.add_messages() = std::move(pending.message);
      call->waiters.push_back(std::move(pending.done));
    }
    {
      std::lock_guard lock(callsMu);
      calls.insert(call.get());
    }
    // A cancel that came first still reaches this call: TryCancel before
    // the start cancels it as it starts.
    if (cancelled.load()) call->context.TryCancel();
    auto& stub = *stubs[next.fetch_add(1, std::memory_order_relaxed) % stubs.size()];
    stub.async()->Publish(
        &call->context, &call->request, &call->response,
        [self = shared_from_this(), call](grpc::Status status) { self->done(call, status); });
  }

  void done(const std::shared_ptr<PublishCall>& call, const grpc::Status& status) {
    {
      std::lock_guard lock(callsMu);
      calls.erase(call.get());
    }
    grpc::Status each = status;
    const auto sent = call->waiters.size();
    if (status.ok() && static_cast<size_t>(call->response.message_ids_size()) != sent) {
      each = grpc::Status(grpc::StatusCode::INTERNAL,
                          fmt::format("the service confirmed {} of {} messages",
                                      call->response.message_ids_size(), sent));
    }
    for (auto& waiter : call->waiters) waiter->Complete(each);
    unconfirmed.fetch_sub(static_cast<int64_t>(sent), std::memory_order_release);

    auto& q = call->queue;
    std::unique_lock lock(q->mu);
    --q->outstanding;
    if (q->queued.empty()) return;
    if (!cancelled.load()) {
      startNext(q, lock);
      return;
    }
    std::deque<Pending> dropped;
    dropped.swap(q->queued);
    lock.unlock();
    for (auto& pending : dropped) {
      pending.done->Complete(
          grpc::Status(grpc::StatusCode::CANCELLED, "pubsub producer is closed"));
    }
    unconfirmed.fetch_sub(static_cast<int64_t>(dropped.size()), std::memory_order_release);
  }

  std::shared_mutex topicsMu;
  // By record type.
  std::unordered_map<std::string, std::shared_ptr<TopicQueue>> topics;
  std::mutex callsMu;
  std::unordered_set<PublishCall*> calls;
  std::atomic<int64_t> unconfirmed{0};
  std::atomic<bool> cancelled{false};
  std::atomic<size_t> next{0};
};

Result<std::vector<std::shared_ptr<grpc::Channel>>> configurePubsub(const std::string& projectID,
                                                                    const Options& options) {
  if (projectID.empty()) return {{}, Error("GCP Project ID cannot be empty")};
  const char* emulator = std::getenv("PUBSUB_EMULATOR_HOST");
  // Present counts, even empty: an operator who set both has not decided
  // which service the records should reach.
  if (emulator != nullptr && std::getenv("GOOGLE_APPLICATION_CREDENTIALS") != nullptr) {
    return {{}, Error("pubsub cannot initialize with both emulator and GCP resource")};
  }

  grpc::ChannelArguments args;
  args.SetServiceConfigJSON(serviceConfig(options));
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  // Only the first wait and the ceiling: gRPC also takes its "minimum
  // reconnect backoff" as the least time a connection attempt is given, so
  // setting it to half a second would abandon any TCP and TLS handshake that
  // takes longer (a distant service, a loaded host) as "tcp handshaker
  // shutdown", and the records waiting on it would fail as UNAVAILABLE.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              static_cast<int>(options.minReconnectBackoff.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS,
              static_cast<int>(options.maxReconnectBackoff.count()));

  // Each channel keeps a connection of its own: one HTTP/2 connection is
  // worked by one thread at a time on either side, which caps the requests
  // per second far below what the I/O threads hand over.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  const int count = std::max(options.channels, 1);
  if (emulator != nullptr && *emulator != '\0') {
    for (int i = 0; i < count; ++i) {
      channels.push_back(
          grpc::CreateCustomChannel(emulator, grpc::InsecureChannelCredentials(), args));
    }
    return {std::move(channels), {}};
  }
  auto credentials = grpc::GoogleDefaultCredentials();
  if (!credentials) {
    return {{},
            Error("no Google credentials found: set GOOGLE_APPLICATION_CREDENTIALS to a key "
                  "file, run 'gcloud auth application-default login', run on Google Cloud, or "
                  "set PUBSUB_EMULATOR_HOST to use an emulator")};
  }
  for (int i = 0; i < count; ++i) {
    channels.push_back(grpc::CreateCustomChannel(kServiceAddress, credentials, args));
  }
  return {std::move(channels), {}};
}

Producer::Producer(std::string projectID, std::string ns,
                   std::vector<std::shared_ptr<grpc::Channel>> channels, ProducerDeps deps,
                   Options options)
    : ProducerBase(std::move(deps), pubsubMetrics().reliableAckTotal),
      projectID_(std::move(projectID)),
      namespace_(std::move(ns)),
      options_(options),
      sender_(std::make_shared<Sender>(channels, options)) {}

Producer::~Producer() = default;

std::string Producer::TopicName(const std::string& recordType) const {
  return fmt::format("{}_{}", namespace_, recordType);
}

std::string Producer::TopicPath(const std::string& topicName) const {
  return fmt::format("projects/{}/topics/{}", projectID_, topicName);
}

Error Producer::createTopicIfNotExists(const std::string& topicName) {
  auto sender = sender_.load();
  if (!sender) return Error("pubsub producer is closed");
  auto& stub = sender->stub();
  const std::string path = TopicPath(topicName);

  v1::GetTopicRequest get;
  get.set_topic(path);
  v1::Topic existing;
  grpc::ClientContext getContext;
  getContext.set_deadline(after(options_.adminTimeout));
  grpc::Status status = stub.GetTopic(&getContext, get, &existing);
  if (status.ok()) return {};
  if (status.error_code() != grpc::StatusCode::NOT_FOUND) return statusError("GetTopic", status);

  v1::Topic topic;
  topic.set_name(path);
  v1::Topic created;
  grpc::ClientContext createContext;
  createContext.set_deadline(after(options_.adminTimeout));
  status = stub.CreateTopic(&createContext, topic, &created);
  // Another server starting at the same time may have created it first.
  if (status.ok() || status.error_code() == grpc::StatusCode::ALREADY_EXISTS) return {};
  return statusError("CreateTopic", status);
}

Error Producer::ProvisionTopics(const std::vector<std::string>& recordTypes) {
  for (const auto& recordType : recordTypes) {
    const std::string topicName = TopicName(recordType);
    logger::LogInfo info{{"topic_name", topicName}, {"txType", recordType}};
    if (Error err = createTopicIfNotExists(topicName)) {
      ReportError("pubsub_topic_creation_error", err, info);
      pubsubMetrics().notConnectedTotal->Inc({{"record_type", recordType}});
      return err;
    }
    log().ActivityLog("pubsub_topic_created", info);
  }
  return {};
}

asio::awaitable<Delivery> Producer::Deliver(
    const std::shared_ptr<const telemetry::Record>& record) {
  const auto& m = pubsubMetrics();
  auto sender = sender_.load();
  if (closed_.load() || !sender) {
    co_return failed(*record, TopicName(record->TxType), Error("pubsub producer is closed"));
  }
  auto queue = sender->QueueFor(record->TxType, [&] {
    std::string name = TopicName(record->TxType);
    std::string path = TopicPath(name);
    return std::pair(std::move(name), std::move(path));
  });

  Pending pending;
  pending.message.set_data(std::string(record->Payload()));
  auto& attributes = *pending.message.mutable_attributes();
  record->VisitMetadata(
      [&](const char* key, std::string value) { attributes[key] = std::move(value); });
  pending.size = pending.message.ByteSizeLong();
  pending.enqueued = std::chrono::system_clock::now();
  pending.done = Completion::Create(co_await asio::this_coro::executor);
  auto done = pending.done;
  sender->Enqueue(queue, std::move(pending));

  // gRPC calls back exactly once per Publish, by the call's deadline at the
  // latest (publishTimeout from the oldest message it carries), and Close
  // cancels what is still in flight, so this wait needs no timer of its own.
  grpc::Status status = co_await done->Wait();
  if (!status.ok()) co_return failed(*record, queue->name, statusError("Publish", status));

  Delivery delivered;
  delivered.published = m.publishTotal.get();
  delivered.publishedBytes = m.publishTotalBytes.get();
  co_return delivered;
}

asio::awaitable<Error> Producer::Close(std::chrono::steady_clock::time_point deadline) {
  closed_.store(true);
  auto sender = sender_.load();
  if (!sender) co_return Error();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto waitUntil = [&](std::chrono::steady_clock::time_point end) -> asio::awaitable<void> {
    while (sender->Unconfirmed() > 0 && std::chrono::steady_clock::now() < end) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  co_await waitUntil(deadline);
  int64_t unconfirmed = sender->Unconfirmed();
  if (unconfirmed > 0) {
    sender->CancelAll();
    // A cancelled call is answered at once; this bound only keeps a stuck
    // library from holding the stop path.
    co_await waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  sender_.store(nullptr);
  if (unconfirmed > 0) {
    co_return Error::Format("pubsub closed with {} messages unconfirmed", unconfirmed);
  }
  co_return Error();
}

Result<std::shared_ptr<Producer>> NewProducer(Options options, metrics::MetricCollector* collector,
                                              ProducerDeps deps) {
  metricSet().Ensure(collector);
  const std::string projectID = options.projectID;
  const std::string ns = options.ns;
  auto channel = configurePubsub(projectID, options);
  if (!channel.ok()) {
    return {nullptr, Error::Format("pubsub_connect_error {}", channel.err.message())};
  }
  auto logger = deps.logger ? deps.logger : logger::Logger::Discard();
  auto producer =
      std::make_shared<Producer>(projectID, ns, std::move(channel.value), std::move(deps), options);
  logger->ActivityLog("pubsub_registered", {{"project", projectID}, {"namespace", ns}});
  return {std::move(producer), {}};
}

}  // namespace lumatrace::datastore::googlepubsub
