/*
 * Builds the row through which start-up decodes the "pubsub" section, creates the producer and
 * then provisions its topics.
 */
#include "datastore/googlepubsub/backend.h"

#include "datastore/googlepubsub/config.h"
#include "datastore/googlepubsub/producer.h"

namespace lumatrace::datastore::googlepubsub {

Backend Row() {
  return {.name = "pubsub",
          .section = config::ObjectSection<Section>("pubsub", DecodeSection),
          .notConfigured = "expected Pubsub to be configured",
          .factory = [](const BackendContext& ctx) -> Result<std::shared_ptr<telemetry::Producer>> {
            // Section() returns null for an absent section; the dereference below relies on
            // start-up having enforced notConfigured first.
            Options options;
            options.projectID = ctx.Section<Section>("pubsub")->ProjectID;
            options.ns = ctx.config.Namespace;
            auto producer = NewProducer(std::move(options), ctx.collector, ctx.deps);
            return {producer.value, producer.err};
          },
          // Topics are made once, before vehicles are accepted; one deleted
          // later is not made again.
          .setup =
              [](telemetry::Producer& producer, const BackendContext& ctx) {
                // The cast holds because the factory above builds only this type. A record type
                // listed twice is harmless: the second pass finds its topic existing.
                return static_cast<Producer&>(producer).ProvisionTopics(ctx.recordTypes);
              },
          .confirms = true,
          .alwaysBuilt = false};
}

}  // namespace lumatrace::datastore::googlepubsub
