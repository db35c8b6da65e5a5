#include "datastore/redis/producer.h"

#include <fmt/format.h>

#include <utility>

#include "metrics/registered.h"
#include "telemetry/record.h"

namespace lumatrace::datastore::redis {

namespace asio = boost::asio;

namespace {

struct RedisMetrics {
  std::shared_ptr<metrics::adapter::Counter> publishTotal;
  std::shared_ptr<metrics::adapter::Counter> publishBytesTotal;
  std::shared_ptr<metrics::adapter::Counter> errTotal;
  std::shared_ptr<metrics::adapter::Counter> reliableAckTotal;
};

void registerRedisMetrics(metrics::MetricCollector& c, RedisMetrics& m) {
  using metrics::adapter::CollectorOptions;
  m.publishTotal = c.RegisterCounter(CollectorOptions{"redis_publish_total",
                                                      "The number of messages published to Redis.",
                                                      {"record_type"},
                                                      {"record_type"}});
  m.publishBytesTotal =
      c.RegisterCounter(CollectorOptions{"redis_publish_total_bytes",
                                         "The number of bytes published to Redis.",
                                         {"record_type"},
                                         {"record_type"}});
  m.errTotal = c.RegisterCounter(CollectorOptions{"redis_err",
                                                  "The number of errors while publishing to Redis.",
                                                  {"record_type"},
                                                  {"record_type"}});
  m.reliableAckTotal = c.RegisterCounter(
      CollectorOptions{"redis_reliable_ack_total",
                       "The number of records published to Redis for which we sent a reliable ACK.",
                       {"record_type"},
                       {"record_type"}});
}

metrics::Registered<RedisMetrics>& redisMetricSet() {
  static metrics::Registered<RedisMetrics> set(registerRedisMetrics);
  return set;
}

const RedisMetrics& redisMetrics() { return redisMetricSet().Get(); }

std::chrono::nanoseconds effectiveTimeout(std::chrono::nanoseconds configured) {
  if (configured.count() > 0) return configured;
  return kDefaultPublishTimeout;
}

}  // namespace

Producer::Producer(std::unique_ptr<Client> client, Options options, ProducerDeps deps)
    : ProducerBase(std::move(deps), redisMetrics().reliableAckTotal),
      client_(std::move(client)),
      timeout_(effectiveTimeout(options.publishTimeout)),
      options_(std::move(options)) {}

std::string Producer::vinChannel(const telemetry::Record& record) const {
  return fmt::format("{}_{}_{{{}}}", options_.ns, record.TxType, record.Vin);
}

asio::awaitable<Result<std::vector<std::string>>> Producer::subscriberChannels(
    const telemetry::Record& record) {
  using Out = Result<std::vector<std::string>>;
  std::string key = options_.subscriberSetPrefix + "_" + vinChannel(record);
  // One deadline for both commands.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Exclusive: a subscription whose score is this very second stays.
  auto pruned = co_await client_->Execute(
      Cmd("ZREMRANGEBYSCORE", key, "-inf", fmt::format("({}", now)), timeout_);
  if (!pruned.ok()) co_return Out{{}, pruned.err};
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    co_return Out{{}, Error("redis subscriber lookup timed out")};
  }
  auto members = co_await client_->Execute(Cmd("ZRANGE", key, "0", "-1"), left);
  if (!members.ok()) co_return Out{{}, members.err};
  if (members.value.type != Reply::Type::kArray) {
    co_return Out{{}, Error("redis ZRANGE did not answer with an array")};
  }
  std::vector<std::string> channels;
  channels.reserve(members.value.elements.size());
  for (auto& m : members.value.elements) channels.push_back(std::move(m.str));
  co_return Out{std::move(channels), {}};
}

asio::awaitable<Result<std::vector<std::string>>> Producer::channelsForRecord(
    const telemetry::Record& record) {
  std::vector<std::string> channels;
  if (!options_.subscriberSetPrefix.empty()) {
    auto subs = co_await subscriberChannels(record);
    if (!subs.ok()) co_return subs;
    channels = std::move(subs.value);
  }
  if (options_.publishVINTopics) channels.push_back(vinChannel(record));
  co_return Result<std::vector<std::string>>{std::move(channels), {}};
}

asio::awaitable<Delivery> Producer::Deliver(
    const std::shared_ptr<const telemetry::Record>& record) {
  const auto& m = redisMetrics();
  const metrics::adapter::Label label{"record_type", record->TxType};
  const metrics::adapter::LabelsView labels(&label, 1);

  auto channels = co_await channelsForRecord(*record);
  if (!channels.ok()) {
    co_return Delivery::Failed(
        "redis_err", channels.err,
        {{"vin", record->Vin}, {"tx_type", record->TxType}, {"txid", record->Txid}},
        m.errTotal.get());
  }
  std::string_view payload = record->Payload();
  for (const auto& channel : channels.value) {
    // A fresh deadline for every channel.
    std::vector<std::string_view> args(3);
    args[0] = "PUBLISH";
    args[1] = channel;
    args[2] = payload;
    auto published = co_await client_->ExecuteViews(std::move(args), timeout_);
    if (!published.ok()) {
      co_return Delivery::Failed("redis_err", published.err,
                                 {{"channel", channel},
                                  {"vin", record->Vin},
                                  {"tx_type", record->TxType},
                                  {"txid", record->Txid}},
                                 m.errTotal.get());
    }
    // Counted per channel: a record reaches as many channels as subscribe.
    m.publishTotal->Inc(labels);
    m.publishBytesTotal->Add(static_cast<int64_t>(payload.size()), labels);
  }
  co_return Delivery{};
}

asio::awaitable<Error> Producer::Close(std::chrono::steady_clock::time_point deadline) {
  co_return co_await client_->Close(deadline);
}

Result<std::shared_ptr<Producer>> NewProducer(Options options, metrics::MetricCollector* collector,
                                              ProducerDeps deps) {
  redisMetricSet().Ensure(collector);
  if (options.client.Addrs.empty()) return {nullptr, Error("redis addrs cannot be empty")};
  if (!options.publishVINTopics && options.subscriberSetPrefix.empty()) {
    return {nullptr, Error("redis requires publish_vin_topics or subscriber_set_prefix to be set, "
                           "otherwise no records are published")};
  }
  auto client = Client::Create(options.client, deps.logger);
  if (!client.ok()) return {nullptr, Error("redis_connect_error " + client.err.message())};
  return {std::make_shared<Producer>(std::move(client.value), std::move(options), std::move(deps)),
          {}};
}

Error Producer::Connect() {
  auto ping = client_->ExecuteBlocking({"PING"}, kConnectPingTimeout);
  if (!ping.ok()) return Error("redis_connect_error " + ping.err.message());
  // The second ping proves the client works as the producer holds it. A
  // start-up that can hang on a silent server helps nobody, so it is bounded
  // too, by the producer's own timeout.
  auto again = client_->ExecuteBlocking({"PING"}, timeout_);
  if (!again.ok()) return Error("redis_connect_error " + again.err.message());
  log().ActivityLog("redis_registered", {{"namespace", options_.ns},
                                         {"publish_vin_topics", options_.publishVINTopics},
                                         {"subscriber_set_prefix", options_.subscriberSetPrefix}});
  return {};
}

}  // namespace lumatrace::datastore::redis
