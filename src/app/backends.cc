#include "app/backends.h"

#include <fmt/format.h>

#include <utility>

#include "app/tls.h"
#include "datastore/redis/redis.h"
#include "datastore/kinesis/producer.h"
#include "datastore/googlepubsub/publisher.h"
#include "datastore/mqtt/producer.h"
#include "datastore/simple/logger.h"

namespace lumatrace::app {

namespace {

using ProducerPtr = std::shared_ptr<telemetry::Producer>;

// A back-end this build does not contain: asking for it ends start-up with
// an error naming it, after every check that precedes its construction.
Backend refused(std::string name) {
  std::string text = fmt::format("{} is not available in this build (Quillon: no cgo)", name);
  return Backend{std::move(name), nullptr, "",
                 [text](const BackendContext&) -> Result<ProducerPtr> {
                   return {nullptr, Error(text)};
                 },
                 nullptr};
}

Result<ProducerPtr> newPubsubProducer(const BackendContext& ctx) {
  auto producer = datastore::googlepubsub::NewProducer(
      ctx.config.Pubsub->ProjectID, ctx.config.Namespace, ctx.services.collector.get(), ctx.Deps());
  return {producer.value, producer.err};
}

// Topics are made once, before vehicles are accepted; one deleted later is
// not made again.
Error provisionPubsubTopics(telemetry::Producer& producer, const BackendContext& ctx) {
  auto* pubsub = dynamic_cast<datastore::googlepubsub::Producer*>(&producer);
  if (pubsub == nullptr) return Error("pubsub back-end is not a pubsub producer");
  return pubsub->ProvisionTopics(ctx.recordTypes);
}

Result<ProducerPtr> newKinesisProducer(const BackendContext& ctx) {
  datastore::kinesis::ProducerOptions options;
  options.maxRetries = ctx.config.Kinesis->EffectiveMaxRetries();
  options.streams = ctx.config.CreateKinesisStreamMapping(ctx.recordTypes);
  options.overrideHost = ctx.config.Kinesis->OverrideHost;
  auto producer =
      datastore::kinesis::NewProducer(std::move(options), ctx.services.collector.get(), ctx.Deps());
  return {producer.value, producer.err};
}

Result<ProducerPtr> newMQTTProducer(const BackendContext& ctx) {
  // The defaults are written back into the configuration start-up owns (a
  // mutable object of app::Run), so that what runs is what it shows.
  auto& section = const_cast<datastore::mqtt::Config&>(*ctx.config.MQTT);
  return {datastore::mqtt::NewProducer(std::stop_token(), section, ctx.services.collector.get(),
                                       ctx.config.Namespace, ctx.services.reporter,
                                       ctx.services.ackChan, ctx.reliableAckTxTypes,
                                       ctx.services.logger),
          {}};
}

Error connectMQTT(telemetry::Producer& producer, const BackendContext&) {
  return static_cast<datastore::mqtt::Producer&>(producer).Connect();
}

Result<ProducerPtr> newRedisProducer(const BackendContext& ctx) {
  const config::Redis& section = *ctx.config.Redis;
  auto options = RedisClientOptions(section);
  if (!options.ok()) return {nullptr, options.err};
  datastore::redis::ProducerSettings settings{std::chrono::nanoseconds(section.PublishTimeout),
                                              section.PublishVINTopics, section.SubscriberSetPrefix,
                                              ctx.config.Namespace};
  auto producer = datastore::redis::NewProducer(options.value, std::move(settings),
                                                ctx.services.collector.get(), ctx.Deps());
  if (!producer.ok()) return {nullptr, producer.err};
  return {producer.value, {}};
}

std::vector<Backend> makeBackends() {
  std::vector<Backend> rows;
  rows.push_back(refused("kafka"));
  rows.push_back({"pubsub", [](const config::Config& c) { return c.Pubsub.has_value(); },
                  "expected Pubsub to be configured", newPubsubProducer, provisionPubsubTopics});
  rows.push_back({"kinesis", [](const config::Config& c) { return c.Kinesis.has_value(); },
                  "expected Kinesis to be configured", newKinesisProducer, nullptr});
  rows.push_back(refused("zmq"));
  rows.push_back({"mqtt", [](const config::Config& c) { return c.MQTT.has_value(); },
                  "expected MQTT to be configured", newMQTTProducer, connectMQTT});
  rows.push_back({"redis", [](const config::Config& c) { return c.Redis.has_value(); },
                  "expected Redis to be configured", newRedisProducer, nullptr});
  return rows;
}

std::string unknownRule(const std::string& txType, const std::vector<std::string>& names) {
  return fmt::format("unknown_dispatch_rule record: {}, dispatchRule:{}", txType,
                     config::BracketList(names));
}

}  // namespace

datastore::ProducerDeps BackendContext::Deps() const {
  return {dispatcher, services.logger, services.reporter, services.ackChan,
          reliableAckTxTypes};
}

const std::vector<Backend>& Backends() {
  static const std::vector<Backend> rows = makeBackends();
  return rows;
}

Result<Producers> ConfigureProducers(const config::Config& config, const Services& services,
                                     bool skipBackendSetup, const std::vector<Backend>& backends) {
  auto sources = config.configureReliableAckSources();
  if (!sources.ok()) return {{}, sources.err};

  Producers out;
  out.ByName["logger"] = datastore::simple::NewProducer(config.LoggerConfig, services.logger);

  // Which record types each dispatcher receives; a record type that lists a
  // name twice appears twice.
  std::map<std::string, std::vector<std::string>> typesOf;
  for (const auto& [txType, names] : config.Records) {
    for (const auto& name : names) typesOf[name].push_back(txType);
  }

  std::vector<std::pair<const Backend*, BackendContext>> built;
  for (const Backend& backend : backends) {
    auto types = typesOf.find(backend.name);
    if (types == typesOf.end()) continue;
    if (backend.configured && !backend.configured(config)) {
      return {{}, Error(backend.notConfigured)};
    }
    auto source = sources.value.find(backend.name);
    BackendContext ctx{config, services, backend.name,
                       source == sources.value.end() ? std::set<std::string>{} : source->second,
                       types->second};
    auto producer = backend.factory(ctx);
    if (!producer.ok()) return {{}, producer.err};
    if (!producer.value) {
      return {{}, Error::Format("{} back-end was not built", backend.name)};
    }
    out.ByName[backend.name] = producer.value;
    built.emplace_back(&backend, std::move(ctx));
  }

  auto rules = std::make_shared<telemetry::DispatchRules>();
  for (const auto& [txType, names] : config.Records) {
    auto& list = (*rules)[txType];
    for (const auto& name : names) {
      auto it = out.ByName.find(name);
      if (it == out.ByName.end()) return {{}, Error(unknownRule(txType, names))};
      list.push_back(it->second);
    }
    if (list.empty()) return {{}, Error(unknownRule(txType, names))};
  }
  out.Rules = std::move(rules);

  if (!skipBackendSetup) {
    for (const auto& [backend, ctx] : built) {
      if (!backend->setup) continue;
      if (Error err = backend->setup(*out.ByName[backend->name], ctx)) return {{}, err};
    }
  }
  return {std::move(out), {}};
}

}  // namespace lumatrace::app
