// The back-ends the server can hand records to, as one ordered table of the
// rows their packages export, and the building of the producers and
// dispatch rules from it. A back-end is one package under src/datastore
// plus one row of Backends(); nothing else of start-up names it.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "datastore/base/backend.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "telemetry/producer.h"

namespace lumatrace::reporting {
class Reporter;
}

namespace lumatrace::app {

// The parts of the server every back-end and the streaming server share,
// built once at start-up.
struct Services {
  std::shared_ptr<logger::Logger> logger;
  // May be null: nothing is reported then.
  std::shared_ptr<reporting::Reporter> reporter;
  std::shared_ptr<metrics::MetricCollector> collector;
  std::shared_ptr<telemetry::AckChannel> ackChan;
};

// Every back-end, in the order they are checked and built; the logging
// back-end comes first and is always built. Names that are refused in this
// build are rows too, so that their refusal comes in its place.
const std::vector<datastore::Backend>& Backends();

// The configuration sections of `backends`, for decoding the document.
std::vector<config::SectionDecoder> BackendSections(
    const std::vector<datastore::Backend>& backends = Backends());

// Producers by dispatcher name, and the ordered producers of each record type.
struct Producers {
  std::map<telemetry::Dispatcher, std::shared_ptr<telemetry::Producer>> ByName;
  std::shared_ptr<const telemetry::DispatchRules> Rules;
};

// Checks the reliable-acknowledgement sources, builds every back-end of
// `backends` that is always built or that a record type lists (in table
// order), then the dispatch rules, then runs the set-up steps unless
// `skipBackendSetup`. The first error ends it; producers built so far are
// not closed.
Result<Producers> ConfigureProducers(const config::Config& config, const Services& services,
                                     bool skipBackendSetup,
                                     const std::vector<datastore::Backend>& backends = Backends());

}  // namespace lumatrace::app
