// Building the back-ends the configuration asks for, and the dispatch rules
// that route each record type to them.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "datastore/simple/logger.h"

namespace lumatrace::config {

namespace {

using ProducerPtr = std::shared_ptr<telemetry::Producer>;
using Sources = std::map<telemetry::Dispatcher, std::set<std::string>>;

// Operators read these lists in error messages: "[kinesis pubsub]".
std::string bracketList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::set<std::string> sourcesOf(const Sources& sources, const std::string& dispatcher) {
  auto it = sources.find(dispatcher);
  return it == sources.end() ? std::set<std::string>{} : it->second;
}

// Everything a network back-end is built from, gathered in one place so that
// each back-end's construction is a single call below.
struct BackendContext {
  std::shared_ptr<server::airbrake::Handler> airbrakeHandler;
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<metrics::MetricCollector> collector;
  std::shared_ptr<telemetry::AckChannel> ackChan;
  std::string ns;
};

// The four network back-ends are separate packages that this build does not
// contain yet; until they land, asking for one ends start-up with an error
// naming it, after every check that precedes its construction.

Result<ProducerPtr> newPubsubProducer(const BackendContext& ctx, const Pubsub& section,
                                      std::set<std::string> reliableAckTxTypes) {
  return {nullptr, Error("pubsub producer is not available yet")};
}

Result<ProducerPtr> newKinesisProducer(const BackendContext& ctx, int64_t maxRetries,
                                       std::map<std::string, std::string> streams,
                                       const std::string& overrideHost,
                                       std::set<std::string> reliableAckTxTypes) {
  return {nullptr, Error("kinesis producer is not available yet")};
}

Result<ProducerPtr> newMQTTProducer(const BackendContext& ctx, datastore::mqtt::Config& section,
                                    std::set<std::string> reliableAckTxTypes) {
  return {nullptr, Error("mqtt producer is not available yet")};
}

Result<ProducerPtr> newRedisProducer(const BackendContext& ctx,
                                     datastore::redis::ClientOptions options, const Redis& section,
                                     std::set<std::string> reliableAckTxTypes) {
  return {nullptr, Error("redis producer is not available yet")};
}

}  // namespace

Result<std::map<telemetry::Dispatcher, std::set<std::string>>> Config::configureReliableAckSources()
    const {
  Sources sources;
  for (const auto& [txType, dispatcher] : ReliableAckSources) {
    if (txType == "connectivity") {
      return {{}, Error::Format("reliable ack not needed for txType: {}", txType)};
    }
    if (dispatcher == "logger") {
      return {{},
              Error::Format("logger cannot be configured as reliable ack for record: {}", txType)};
    }
    auto rec = Records.find(txType);
    if (rec == Records.end()) {
      return {
          {},
          Error::Format("{} cannot be configured as reliable ack for record: {} since no record "
                        "mapping exists",
                        dispatcher, txType)};
    }
    std::vector<std::string> valid;
    for (const auto& name : rec->second) {
      if (name != "logger") valid.push_back(name);
    }
    if (std::find(valid.begin(), valid.end(), dispatcher) == valid.end()) {
      return {
          {},
          Error::Format("{} cannot be configured as reliable ack for record: {}. Valid datastores "
                        "configured {}",
                        dispatcher, txType, bracketList(valid))};
    }
    sources[dispatcher].insert(txType);
  }
  return {std::move(sources), {}};
}

std::map<std::string, std::string> Config::CreateKinesisStreamMapping(
    const std::vector<std::string>& recordTypes) const {
  std::map<std::string, std::string> mapping;
  for (const auto& txType : recordTypes) {
    std::string stream;
    if (Kinesis) {
      auto it = Kinesis->Streams.find(txType);
      if (it != Kinesis->Streams.end()) stream = it->second;
    }
    std::string env = "KINESIS_STREAM_";
    for (char c : txType) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const char* override = std::getenv(env.c_str()); override != nullptr && *override != '\0') {
      stream = override;
    }
    if (stream.empty()) stream = fmt::format("{}_{}", Namespace, txType);
    mapping[txType] = std::move(stream);
  }
  return mapping;
}

Result<Producers> Config::ConfigureProducers(
    std::shared_ptr<server::airbrake::Handler> airbrakeHandler,
    std::shared_ptr<logger::Logger> logger, bool skipBackendSetup) {
  auto sources = configureReliableAckSources();
  if (!sources.ok()) return {{}, sources.err};

  Producers out;
  out.ByName["logger"] = datastore::simple::NewProducer(LoggerConfig, logger);

  // Which record types each dispatcher receives; a record type that lists a
  // name twice appears twice.
  std::map<std::string, std::vector<std::string>> typesOf;
  for (const auto& [txType, names] : Records) {
    for (const auto& name : names) typesOf[name].push_back(txType);
  }
  auto needed = [&](const char* name) { return typesOf.count(name) > 0; };

  const BackendContext ctx{airbrakeHandler, logger, MetricCollector, AckChan, Namespace};

  // Fixed order: kafka refusal, Pub/Sub, Kinesis, zmq refusal, MQTT, Redis.
  if (needed("kafka")) return {{}, Error("kafka is not available in this build (Quillon: no cgo)")};
  if (needed("pubsub")) {
    if (!Pubsub) return {{}, Error("expected Pubsub to be configured")};
    auto p = newPubsubProducer(ctx, *Pubsub, sourcesOf(sources.value, "pubsub"));
    if (!p.ok()) return {{}, p.err};
    out.ByName["pubsub"] = p.value;
  }
  if (needed("kinesis")) {
    if (!Kinesis) return {{}, Error("expected Kinesis to be configured")};
    auto p = newKinesisProducer(ctx, Kinesis->MaxRetries.value_or(1),
                                CreateKinesisStreamMapping(typesOf["kinesis"]),
                                Kinesis->OverrideHost, sourcesOf(sources.value, "kinesis"));
    if (!p.ok()) return {{}, p.err};
    out.ByName["kinesis"] = p.value;
  }
  if (needed("zmq")) return {{}, Error("zmq is not available in this build (Quillon: no cgo)")};
  if (needed("mqtt")) {
    if (!MQTT) return {{}, Error("expected MQTT to be configured")};
    auto p = newMQTTProducer(ctx, *MQTT, sourcesOf(sources.value, "mqtt"));
    if (!p.ok()) return {{}, p.err};
    out.ByName["mqtt"] = p.value;
  }
  if (needed("redis")) {
    if (!Redis) return {{}, Error("expected Redis to be configured")};
    auto options = Redis->options();
    if (!options.ok()) return {{}, options.err};
    auto p =
        newRedisProducer(ctx, std::move(options.value), *Redis, sourcesOf(sources.value, "redis"));
    if (!p.ok()) return {{}, p.err};
    out.ByName["redis"] = p.value;
  }

  auto rules = std::make_shared<telemetry::DispatchRules>();
  for (const auto& [txType, names] : Records) {
    auto& list = (*rules)[txType];
    for (const auto& name : names) {
      auto it = out.ByName.find(name);
      if (it == out.ByName.end()) {
        return {{},
                Error::Format("unknown_dispatch_rule record: {}, dispatchRule:{}", txType,
                              bracketList(names))};
      }
      list.push_back(it->second);
    }
    if (list.empty()) {
      return {{},
              Error::Format("unknown_dispatch_rule record: {}, dispatchRule:{}", txType,
                            bracketList(names))};
    }
  }
  out.Rules = std::move(rules);
  return {std::move(out), {}};
}

}  // namespace lumatrace::config
