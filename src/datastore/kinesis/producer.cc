#include "datastore/kinesis/producer.h"

#include "metrics/registered.h"
#include "telemetry/record.h"

namespace lumatrace::datastore::kinesis {

namespace {

using metrics::adapter::CollectorOptions;
using metrics::adapter::Counter;

struct KinesisMetrics {
  std::shared_ptr<Counter> errors;
  std::shared_ptr<Counter> publishTotal;
  std::shared_ptr<Counter> publishBytes;
  std::shared_ptr<Counter> reliableAckTotal;
};

void registerKinesisMetrics(metrics::MetricCollector& c, KinesisMetrics& m) {
  m.errors = c.RegisterCounter(CollectorOptions{
      "kinesis_err", "The number of errors while producing to Kinesis.", {"record_type"}});
  m.publishTotal = c.RegisterCounter(CollectorOptions{
      "kinesis_publish_total", "The number of messages published to Kinesis.", {"record_type"}});
  m.publishBytes = c.RegisterCounter(CollectorOptions{
      "kinesis_publish_total_bytes", "The number of bytes published to Kinesis.", {"record_type"}});
  m.reliableAckTotal = c.RegisterCounter(CollectorOptions{
      "kinesis_reliable_ack_total",
      "The number of records produced to Kinesis for which we sent a reliable ACK.",
      {"record_type"}});
}

metrics::Registered<KinesisMetrics>& kinesisMetrics() {
  static metrics::Registered<KinesisMetrics> set(registerKinesisMetrics);
  return set;
}

// What follows a confirmed put, once the record is acknowledged.
Delivery dispatched(const telemetry::Record& record, const clients::aws::PutRecordOutput& put,
                    const KinesisMetrics& m) {
  Delivery d;
  d.dispatched = "kinesis_message_dispatched";
  d.dispatchedInfo = {{"vin", record.Vin},
                      {"record_type", record.TxType},
                      {"txid", record.Txid},
                      {"shard_id", put.ShardId},
                      {"sequence_number", put.SequenceNumber}};
  d.published = m.publishTotal.get();
  d.publishedBytes = m.publishBytes.get();
  return d;
}

}  // namespace

Producer::Producer(ProducerDeps deps, std::map<std::string, std::string> streams,
                   std::unique_ptr<clients::aws::KinesisClient> client)
    : ProducerBase(std::move(deps), kinesisMetrics().Get().reliableAckTotal),
      streams_(std::move(streams)),
      client_(std::move(client)) {}

boost::asio::awaitable<Delivery> Producer::Deliver(
    const std::shared_ptr<const telemetry::Record>& record) {
  auto stream = streams_.find(record->TxType);
  if (stream == streams_.end()) {
    co_return Delivery::Failed("kinesis_produce_stream_not_configured", Error{},
                               {{"record_type", record->TxType}});
  }
  const auto& m = kinesisMetrics().Get();
  auto put = co_await client_->PutRecord(stream->second, record->Vin, record->Payload());
  if (!put.ok()) co_return Delivery::Failed("kinesis_err", put.err, {}, m.errors.get());
  co_return dispatched(*record, put.value, m);
}

boost::asio::awaitable<Error> Producer::Close(std::chrono::steady_clock::time_point) {
  co_return Error{};
}

Error Producer::Connect() {
  if (Error err = client_->ListStreamsBlocking(1)) {
    return Error::Format("failed to list streams (test connection): {}", err.message());
  }
  return {};
}

Result<std::shared_ptr<Producer>> NewProducer(Options options, metrics::MetricCollector* collector,
                                              ProducerDeps deps) {
  using R = Result<std::shared_ptr<Producer>>;
  kinesisMetrics().Ensure(collector);
  clients::aws::KinesisOptions clientOptions = std::move(options.client);
  clientOptions.maxRetries = static_cast<int>(options.maxRetries);
  clientOptions.overrideHost = options.overrideHost;
  auto client = clients::aws::KinesisClient::Create(std::move(clientOptions));
  if (!client.ok()) return R{nullptr, client.err};
  return R{std::make_shared<Producer>(std::move(deps), std::move(options.streams),
                                      std::move(client.value)),
           {}};
}

}  // namespace lumatrace::datastore::kinesis
