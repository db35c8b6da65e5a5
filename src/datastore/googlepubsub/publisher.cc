#include "datastore/googlepubsub/publisher.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/foreign_completion.h"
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

std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{}.{:03}s", d.count() / 1000, d.count() % 1000);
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
      std::max(o.MaxAttempts, 2));
}

std::chrono::system_clock::time_point after(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

// One Publish in flight: gRPC reads and writes these until it calls back, so
// they live as long as the callback holds them.
struct PublishCall {
  grpc::ClientContext context;
  v1::PublishRequest request;
  v1::PublishResponse response;
};

}  // namespace

struct Producer::Client {
  std::unique_ptr<v1::Publisher::Stub> stub;
};

struct Producer::InFlight {
  void Add(const std::shared_ptr<PublishCall>& call) {
    std::lock_guard lock(mu);
    calls.insert(call.get());
  }
  void Remove(PublishCall* call) {
    std::lock_guard lock(mu);
    calls.erase(call);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  // The calls stay alive until their callbacks have run, which is after
  // Remove; a call found here is still valid.
  void CancelAll() {
    std::lock_guard lock(mu);
    for (PublishCall* call : calls) call->context.TryCancel();
  }

  std::mutex mu;
  std::unordered_set<PublishCall*> calls;
};

Result<std::shared_ptr<grpc::Channel>> configurePubsub(const std::string& projectID,
                                                       const Options& options) {
  if (projectID.empty()) return {nullptr, Error("GCP Project ID cannot be empty")};
  const char* emulator = std::getenv("PUBSUB_EMULATOR_HOST");
  // Present counts, even empty: an operator who set both has not decided
  // which service the records should reach.
  if (emulator != nullptr && std::getenv("GOOGLE_APPLICATION_CREDENTIALS") != nullptr) {
    return {nullptr, Error("pubsub cannot initialize with both emulator and GCP resource")};
  }

  grpc::ChannelArguments args;
  args.SetServiceConfigJSON(serviceConfig(options));
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              static_cast<int>(options.MinReconnectBackoff.count()));
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              static_cast<int>(options.MinReconnectBackoff.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS,
              static_cast<int>(options.MaxReconnectBackoff.count()));

  if (emulator != nullptr && *emulator != '\0') {
    return {grpc::CreateCustomChannel(emulator, grpc::InsecureChannelCredentials(), args), {}};
  }
  auto credentials = grpc::GoogleDefaultCredentials();
  if (!credentials) {
    return {nullptr,
            Error("no Google credentials found: set GOOGLE_APPLICATION_CREDENTIALS to a key "
                  "file, run 'gcloud auth application-default login', run on Google Cloud, or "
                  "set PUBSUB_EMULATOR_HOST to use an emulator")};
  }
  return {grpc::CreateCustomChannel(kServiceAddress, credentials, args), {}};
}

Producer::Producer(std::string projectID, std::string ns, std::shared_ptr<grpc::Channel> channel,
                   ProducerDeps deps, Options options)
    : ProducerBase(std::move(deps), pubsubMetrics().reliableAckTotal),
      projectID_(std::move(projectID)),
      namespace_(std::move(ns)),
      options_(options),
      client_(std::make_shared<const Client>(Client{v1::Publisher::NewStub(std::move(channel))})),
      inFlight_(std::make_shared<InFlight>()) {}

Producer::~Producer() = default;

std::string Producer::TopicName(const std::string& recordType) const {
  return fmt::format("{}_{}", namespace_, recordType);
}

std::string Producer::TopicPath(const std::string& topicName) const {
  return fmt::format("projects/{}/topics/{}", projectID_, topicName);
}

Error Producer::createTopicIfNotExists(const std::string& topicName) {
  auto client = client_.load();
  if (!client) return Error("pubsub producer is closed");
  auto& stub = client->stub;
  const std::string path = TopicPath(topicName);

  v1::GetTopicRequest get;
  get.set_topic(path);
  v1::Topic existing;
  grpc::ClientContext getContext;
  getContext.set_deadline(after(options_.AdminTimeout));
  grpc::Status status = stub->GetTopic(&getContext, get, &existing);
  if (status.ok()) return {};
  if (status.error_code() != grpc::StatusCode::NOT_FOUND) return statusError("GetTopic", status);

  v1::Topic topic;
  topic.set_name(path);
  v1::Topic created;
  grpc::ClientContext createContext;
  createContext.set_deadline(after(options_.AdminTimeout));
  status = stub->CreateTopic(&createContext, topic, &created);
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

asio::awaitable<void> Producer::Produce(std::shared_ptr<const telemetry::Record> record) {
  if (!record) co_return;
  const std::string topicName = TopicName(record->TxType);
  const logger::LogInfo info{{"topic_name", topicName}, {"txid", record->Txid}};
  const auto& m = pubsubMetrics();
  auto fail = [&](const Error& err) {
    ReportError("pubsub_err", err, info);
    m.err->Inc({{"record_type", record->TxType}});
  };

  record->ProduceTime = std::chrono::system_clock::now();
  auto client = client_.load();
  if (closed_.load() || !client) {
    fail(Error("pubsub producer is closed"));
    co_return;
  }

  auto call = std::make_shared<PublishCall>();
  call->request.set_topic(TopicPath(topicName));
  v1::PubsubMessage* message = call->request.add_messages();
  message->set_data(std::string(record->Payload()));
  auto& attributes = *message->mutable_attributes();
  for (auto& [key, value] : record->Metadata()) attributes[key] = std::move(value);
  call->context.set_deadline(after(options_.PublishTimeout));

  auto done = ForeignCompletion<grpc::Status>::Create(co_await asio::this_coro::executor);
  inFlight_->Add(call);
  client->stub->async()->Publish(&call->context, &call->request, &call->response,
                                 [call, done, inFlight = inFlight_](grpc::Status status) {
                                   done->Complete(std::move(status));
                                   inFlight->Remove(call.get());
                                 });
  // gRPC answers by the call's deadline at the latest; the margin only
  // guards against a callback that never comes.
  auto status = co_await done->Wait(options_.PublishTimeout + std::chrono::seconds(5));
  if (!status) {
    call->context.TryCancel();
    fail(Error::Format("Publish: no answer within {}", seconds(options_.PublishTimeout)));
    co_return;
  }
  if (!status->ok()) {
    fail(statusError("Publish", *status));
    co_return;
  }

  co_await ProcessReliableAck(record);
  m.publishTotalBytes->Add(static_cast<int64_t>(record->Length()),
                           {{"record_type", record->TxType}});
  m.publishTotal->Inc({{"record_type", record->TxType}});
}

asio::awaitable<Error> Producer::Close(std::chrono::steady_clock::time_point deadline) {
  closed_.store(true);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto waitUntil = [&](std::chrono::steady_clock::time_point end) -> asio::awaitable<void> {
    while (inFlight_->Count() > 0 && std::chrono::steady_clock::now() < end) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  co_await waitUntil(deadline);
  size_t unconfirmed = inFlight_->Count();
  if (unconfirmed > 0) {
    inFlight_->CancelAll();
    // A cancelled call is answered at once; this bound only keeps a stuck
    // library from holding the stop path.
    co_await waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  client_.store(nullptr);
  if (unconfirmed > 0) {
    co_return Error::Format("pubsub closed with {} messages unconfirmed", unconfirmed);
  }
  co_return Error();
}

Result<std::shared_ptr<Producer>> NewProducer(const std::string& projectID, const std::string& ns,
                                              metrics::MetricCollector* collector,
                                              ProducerDeps deps, Options options) {
  metricSet().Ensure(collector);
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
