/*
 * Turns the redis configuration section into client and producer options and supplies the back-end
 * table's row for it. The row's factory runs OptionsFrom first and creates a producer only if that
 * succeeds; connecting is left to the row's setup step.
 */
#include "datastore/redis/backend.h"

#include <chrono>

#include "datastore/redis/producer.h"

namespace lumatrace::datastore::redis {

Result<Options> OptionsFrom(const Section& redis, const std::string& ns,
                            const ClientTLSLoader& clientTLS) {
  auto tls = clientTLS(redis.TLS);
  if (!tls.ok()) return {{}, tls.err};

  Options options;
  ClientOptions& client = options.client;
  client.TLS = std::move(tls.value);
  // An empty server name makes each connection verify the certificate against the host it dialled.
  if (redis.OverrideTLSServerName && client.TLS) client.TLS->server_name = redis.getServerName();
  client.Password = redis.EffectivePassword();
  client.Addrs = redis.Addrs;
  client.Username = redis.Username;
  client.DB = redis.DB;
  client.ClusterMode = redis.ClusterMode;
  // Pool durations are nanosecond counts. For the size, the client takes the smaller positive
  // limit: PoolSize 8 with MaxActiveConns 3 gives 3.
  if (const auto& pool = redis.Pool) {
    client.PoolSize = pool->PoolSize;
    client.MinIdleConns = pool->MinIdleConns;
    client.MaxIdleConns = pool->MaxIdleConns;
    client.MaxActiveConns = pool->MaxActiveConns;
    // This also bounds connecting, TLS handshake and login together; zero or less means five
    // seconds.
    client.PoolTimeout = pool->PoolTimeout;
    // The client adds both limits: 300 ms and 200 ms cap a command at 500 ms.
    client.ReadTimeout = pool->ReadTimeout;
    client.WriteTimeout = pool->WriteTimeout;
    client.ConnMaxIdleTime = pool->ConnMaxIdleTime;
    client.ConnMaxLifetime = pool->ConnMaxLifetime;
  }
  options.publishTimeout = std::chrono::nanoseconds(redis.PublishTimeout);
  options.publishVINTopics = redis.PublishVINTopics;
  options.subscriberSetPrefix = redis.SubscriberSetPrefix;
  options.ns = ns;
  return {std::move(options), {}};
}

Backend Row() {
  return {.name = "redis",
          .section = config::ObjectSection<Section>("redis", DecodeSection),
          .notConfigured = "expected Redis to be configured",
          .factory = [](const BackendContext& ctx) -> Result<std::shared_ptr<telemetry::Producer>> {
            auto options =
                OptionsFrom(*ctx.Section<Section>("redis"), ctx.config.Namespace, ctx.clientTLS);
            if (!options.ok()) return {nullptr, options.err};
            auto producer = NewProducer(std::move(options.value), ctx.collector, ctx.deps);
            return {producer.value, producer.err};
          },
          .setup = ConnectSetup<Producer>,
          .confirms = true,
          .alwaysBuilt = false};
}

}  // namespace lumatrace::datastore::redis
