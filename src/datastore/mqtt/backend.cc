#include "datastore/mqtt/backend.h"

#include "datastore/mqtt/config.h"
#include "datastore/mqtt/producer.h"

namespace lumatrace::datastore::mqtt {

Backend Row() {
  return {.name = "mqtt",
          .section = config::ObjectSection<Section>("mqtt", DecodeSection),
          .notConfigured = "expected MQTT to be configured",
          .factory = [](const BackendContext& ctx) -> Result<std::shared_ptr<telemetry::Producer>> {
            Options options{*ctx.Section<Section>("mqtt"), ctx.config.Namespace, {}};
            auto producer = NewProducer(std::move(options), ctx.collector, ctx.deps);
            return {producer.value, producer.err};
          },
          .setup = ConnectSetup<Producer>,
          .confirms = true,
          .alwaysBuilt = false};
}

}  // namespace lumatrace::datastore::mqtt
