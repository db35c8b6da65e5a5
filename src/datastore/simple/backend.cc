#include "datastore/simple/backend.h"

#include "datastore/simple/config.h"
#include "datastore/simple/producer.h"

namespace lumatrace::datastore::simple {

Backend Row() {
  return {.name = "logger",
          .section = config::ObjectSection<Section>("logger", DecodeSection),
          .notConfigured = "",
          .factory = [](const BackendContext& ctx) -> Result<std::shared_ptr<telemetry::Producer>> {
            const Section* section = ctx.Section<Section>("logger");
            Options options{section != nullptr && section->Verbose};
            auto producer = NewProducer(options, ctx.collector, ctx.deps);
            return {producer.value, producer.err};
          },
          .setup = nullptr,
          .confirms = false,
          .alwaysBuilt = true};
}

}  // namespace lumatrace::datastore::simple
