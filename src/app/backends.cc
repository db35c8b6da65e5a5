/*
 * Turns a fixed table of back-ends into live producers and the rules that map each record type to
 * them. The table's config sections are handed to the configuration decoder first, and the decoded
 * configuration then selects which rows are built. Building runs in three passes: factories in
 * table order, then rule resolution, then optional setup. The first error ends the work and is
 * returned with an empty result.
 */
#include "app/backends.h"

#include <fmt/format.h>

#include <utility>

#include "app/tls.h"
#include "datastore/googlepubsub/backend.h"
#include "datastore/kinesis/backend.h"
#include "datastore/mqtt/backend.h"
#include "datastore/redis/backend.h"
#include "datastore/simple/backend.h"

namespace lumatrace::app {

namespace {

using datastore::Backend;
using datastore::BackendContext;
using ProducerPtr = std::shared_ptr<telemetry::Producer>;

// A back-end this build does not contain: asking for it ends start-up with
// an error naming it, after every check that precedes its construction. Its
// section is kept as written and not interpreted.
Backend refused(std::string name) {
  std::string text = fmt::format("{} is not available in this build (Quillon: no cgo)", name);
  return {.name = name,
          .section = config::RawSection(name),
          .notConfigured = "",
          .factory = [text](const BackendContext&) -> Result<ProducerPtr> {
            // Reached only when a record type names this back-end, because alwaysBuilt is false
            // and unreferenced rows are skipped.
            return {nullptr, Error(text)};
          },
          .setup = nullptr,
          .confirms = true,
          .alwaysBuilt = false};
}

std::vector<Backend> makeBackends() {
  return {
      datastore::simple::Row(),  refused("kafka"), datastore::googlepubsub::Row(),
      datastore::kinesis::Row(), refused("zmq"),   datastore::mqtt::Row(),
      datastore::redis::Row(),
  };
}

std::string unknownRule(const std::string& txType, const std::vector<std::string>& names) {
  return fmt::format("unknown_dispatch_rule record: {}, dispatchRule:{}", txType,
                     config::BracketList(names));
}

}  // namespace

const std::vector<Backend>& Backends() {
  static const std::vector<Backend> rows = makeBackends();
  return rows;
}

// Rows without a section contribute nothing, so the result can be shorter than the table.
std::vector<config::SectionDecoder> BackendSections(const std::vector<Backend>& backends) {
  std::vector<config::SectionDecoder> sections;
  for (const Backend& backend : backends) {
    if (backend.section) sections.push_back(*backend.section);
  }
  return sections;
}

Result<Producers> ConfigureProducers(const config::Config& config, const Services& services,
                                     bool skipBackendSetup, const std::vector<Backend>& backends) {
  std::set<std::string> unconfirming;
  for (const Backend& backend : backends) {
    if (!backend.confirms) unconfirming.insert(backend.name);
  }
  auto sources = config.configureReliableAckSources(unconfirming);
  if (!sources.ok()) return {{}, sources.err};

  // Which record types each dispatcher receives; a record type that lists a
  // name twice appears twice.
  std::map<std::string, std::vector<std::string>> typesOf;
  for (const auto& [txType, names] : config.Records) {
    for (const auto& name : names) typesOf[name].push_back(txType);
  }

  Producers out;
  std::vector<std::pair<const Backend*, BackendContext>> built;
  for (const Backend& backend : backends) {
    auto types = typesOf.find(backend.name);
    if (types == typesOf.end() && !backend.alwaysBuilt) continue;
    // Checked only for a back-end about to be built, so a missing section does no harm while no
    // record type uses that back-end.
    if (backend.section && !backend.notConfigured.empty() &&
        !config.Sections.contains(backend.section->key)) {
      return {{}, Error(backend.notConfigured)};
    }
    auto source = sources.value.find(backend.name);
    BackendContext ctx{
        .config = config,
        .collector = services.collector.get(),
        .deps = {backend.name, services.logger, services.reporter, services.ackChan,
                 source == sources.value.end() ? std::set<std::string>{} : source->second},
        .recordTypes = types == typesOf.end() ? std::vector<std::string>{} : types->second,
        .clientTLS = ClientTLSConfig,
    };
    auto producer = backend.factory(ctx);
    if (!producer.ok()) return {{}, producer.err};
    // A factory can report success yet hand back null; stopping here keeps null producers out of
    // ByName and the rules.
    if (!producer.value) {
      return {{}, Error::Format("{} back-end was not built", backend.name)};
    }
    out.ByName[backend.name] = producer.value;
    // The context is moved only after the factory has used it, and is kept for the setup pass. The
    // pointer refers into the caller's table, which must stay unchanged until that pass ends.
    built.emplace_back(&backend, std::move(ctx));
  }

  auto rules = std::make_shared<telemetry::DispatchRules>();
  for (const auto& [txType, names] : config.Records) {
    auto& list = (*rules)[txType];
    for (const auto& name : names) {
      auto it = out.ByName.find(name);
      // A name that matches no table row surfaces here, after the factories have run. With V
      // listing mqtt and foo, mqtt resolves, foo does not, and the error shows both names.
      if (it == out.ByName.end()) return {{}, Error(unknownRule(txType, names))};
      list.push_back(it->second);
    }
    // A record type with an empty dispatcher list is an error, not a way to drop its records.
    if (list.empty()) return {{}, Error(unknownRule(txType, names))};
  }
  out.Rules = std::move(rules);

  // Setup waits until every rule has resolved, so a bad rule is reported before any back-end's
  // setup runs.
  if (!skipBackendSetup) {
    for (const auto& [backend, ctx] : built) {
      if (!backend->setup) continue;
      if (Error err = backend->setup(*out.ByName[backend->name], ctx)) return {{}, err};
    }
  }
  return {std::move(out), {}};
}

}  // namespace lumatrace::app
