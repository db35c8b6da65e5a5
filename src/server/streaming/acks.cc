#include "server/streaming/acks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/registered.h"
#include "server/streaming/socket.h"
#include "telemetry/record.h"

namespace lumatrace::server::streaming {
namespace asio = boost::asio;
using metrics::adapter::CollectorOptions;

namespace {

struct AckMetrics {
  std::shared_ptr<metrics::adapter::Counter> reliableAck;
  std::shared_ptr<metrics::adapter::Counter> reliableAckMiss;
};

// The record type comes from the device; the dispatcher is ours.
void registerAckMetrics(metrics::MetricCollector& c, AckMetrics& m) {
  m.reliableAck = c.RegisterCounter(CollectorOptions{"reliable_ack",
                                                     "The number of reliable acknowledgements.",
                                                     {"record_type", "dispatcher"},
                                                     {"record_type"}});
  m.reliableAckMiss =
      c.RegisterCounter(CollectorOptions{"reliable_ack_miss",
                                         "The number of missing reliable acknowledgements.",
                                         {"record_type", "dispatcher"},
                                         {"record_type"}});
}

metrics::Registered<AckMetrics>& ackMetricSet() {
  static metrics::Registered<AckMetrics> set(registerAckMetrics);
  return set;
}

}  // namespace

AckRouter::AckRouter(std::shared_ptr<telemetry::AckChannel> channel,
                     std::shared_ptr<SocketRegistry> registry, ReliableAcks reliable,
                     metrics::MetricCollector* collector)
    : channel_(std::move(channel)), registry_(std::move(registry)), reliable_(std::move(reliable)) {
  ackMetricSet().Ensure(collector);
}

asio::awaitable<void> AckRouter::Run() const {
  if (!channel_) co_return;
  for (;;) {
    auto [ec, record] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (record && record->Serializer) route(record);
  }
}

void AckRouter::route(const std::shared_ptr<const telemetry::Record>& record) const {
  auto manager = registry_->GetSocket(record->SocketID);
  // A device that reconnected under the same socket id has a new
  // connection; the old one's confirmations are misses. Its serializer's
  // address proves nothing (a new one may be allocated where the old one
  // was); the generation is never reused.
  if (manager && manager->Generation() != record->ConnectionGeneration) manager.reset();
  const auto& metrics = ackMetricSet().Get();
  const auto& counter = manager ? metrics.reliableAck : metrics.reliableAckMiss;
  counter->Inc(
      {{"record_type", record->TxType}, {"dispatcher", reliable_.SourceOf(record->TxType)}});
  if (manager) manager->Acknowledge(record);
}

}  // namespace lumatrace::server::streaming
