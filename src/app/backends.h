// The back-ends the server can hand records to, as one ordered table, and
// the building of the producers and dispatch rules from it. A back-end is
// one package under src/datastore plus one row of Backends(); nothing else
// of start-up names it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "datastore/base/producer_base.h"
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

// What a back-end's factory is given.
struct BackendContext {
  const config::Config& config;
  const Services& services;
  telemetry::Dispatcher dispatcher;
  // The record types it confirms to devices (reliable acknowledgement).
  std::set<std::string> reliableAckTxTypes;
  // The record types that list it, in configuration order; a type that
  // lists it twice appears twice.
  std::vector<std::string> recordTypes;

  datastore::ProducerDeps Deps() const;
};

using BackendFactory =
    std::function<Result<std::shared_ptr<telemetry::Producer>>(const BackendContext&)>;

struct Backend {
  telemetry::Dispatcher name;
  // Whether its configuration section is present. Null: it needs none.
  std::function<bool(const config::Config&)> configured;
  // The start-up error when a record type lists it and its section is absent.
  std::string notConfigured;
  BackendFactory factory;
  // Reaching the service once every producer and the dispatch rules are
  // built (topics, connections); left out when back-end set-up is skipped.
  // Null: nothing to do.
  std::function<Error(telemetry::Producer&, const BackendContext&)> setup;
};

// Every back-end besides the always-present "logger", in the order they are
// checked and built. Names that are refused in this build are rows too, so
// that their refusal comes in its place.
const std::vector<Backend>& Backends();

// Producers by dispatcher name, and the ordered producers of each record type.
struct Producers {
  std::map<telemetry::Dispatcher, std::shared_ptr<telemetry::Producer>> ByName;
  std::shared_ptr<const telemetry::DispatchRules> Rules;
};

// Checks the reliable-acknowledgement sources, builds the logging back-end
// and every back-end of `backends` that a record type lists (in table
// order), then the dispatch rules, then runs the set-up steps unless
// `skipBackendSetup`. The first error ends it; producers built so far are
// not closed.
Result<Producers> ConfigureProducers(const config::Config& config, const Services& services,
                                     bool skipBackendSetup,
                                     const std::vector<Backend>& backends = Backends());

}  // namespace lumatrace::app
