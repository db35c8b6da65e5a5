#include "datastore/kinesis/backend.h"

#include "datastore/kinesis/config.h"
#include "datastore/kinesis/producer.h"

namespace lumatrace::datastore::kinesis {

Backend Row() {
  return {.name = "kinesis",
          .section = config::ObjectSection<Section>("kinesis", DecodeSection),
          .notConfigured = "expected Kinesis to be configured",
          .factory = [](const BackendContext& ctx) -> Result<std::shared_ptr<telemetry::Producer>> {
            const Section& section = *ctx.Section<Section>("kinesis");
            Options options;
            options.maxRetries = section.EffectiveMaxRetries();
            options.streams =
                CreateKinesisStreamMapping(&section, ctx.config.Namespace, ctx.recordTypes);
            options.overrideHost = section.OverrideHost;
            auto producer = NewProducer(std::move(options), ctx.collector, ctx.deps);
            return {producer.value, producer.err};
          },
          .setup = ConnectSetup<Producer>,
          .confirms = true,
          .alwaysBuilt = false};
}

}  // namespace lumatrace::datastore::kinesis
