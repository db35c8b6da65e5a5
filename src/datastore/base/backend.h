// A back-end as start-up sees it: one row that names it, decodes its
// configuration section, builds its producer and makes the first contact
// with its service. Each package under src/datastore exports its row; the
// list of rows is all that start-up (src/app) knows of back-ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/tls_settings.h"
#include "config/config.h"
#include "datastore/base/producer_base.h"
#include "metrics/metrics.h"
#include "telemetry/producer.h"

namespace lumatrace::datastore {

// Client TLS settings from a "tls" section. Start-up loads certificate files
// the same way for every client of the process and hands the loader down.
using ClientTLSLoader = std::function<Result<std::optional<TLSClientSettings>>(
    const std::optional<config::TLS>& section)>;

// What a row's factory and set-up step are given.
struct BackendContext {
  const config::Config& config;
  metrics::MetricCollector* collector = nullptr;
  // Carries the row's name, the shared parts of the server and the record
  // types it confirms to devices.
  ProducerDeps deps;
  // The record types that list it, in configuration order; a type that
  // lists it twice appears twice.
  std::vector<std::string> recordTypes;
  ClientTLSLoader clientTLS;

  // Its section as the row's decoder left it; null when absent.
  template <typename T>
  const T* Section(std::string_view key) const {
    return config.Section<T>(key);
  }
};

using BackendFactory =
    std::function<Result<std::shared_ptr<telemetry::Producer>>(const BackendContext&)>;

struct Backend {
  telemetry::Dispatcher name;
  // Its configuration section, decoded with the rest of the document. None:
  // it takes none.
  std::optional<config::SectionDecoder> section;
  // The start-up error when a record type lists it and its section is
  // absent; empty: the section is not required.
  std::string notConfigured;
  BackendFactory factory;
  // The first contact with the service (connections, topics), once every
  // producer and the dispatch rules are built; left out when back-end set-up
  // is skipped. Null: nothing to do.
  std::function<Error(telemetry::Producer&, const BackendContext&)> setup;
  // Whether it can confirm a delivery to devices, so that
  // "reliable_ack_sources" may name it.
  bool confirms = true;
  // Built whether or not a record type lists it (the logging back-end).
  bool alwaysBuilt = false;
};

// The set-up step of a back-end whose producer `P` makes its first contact in
// Connect(); a row's factory only ever builds its own producer type.
template <typename P>
Error ConnectSetup(telemetry::Producer& producer, const BackendContext&) {
  return static_cast<P&>(producer).Connect();
}

}  // namespace lumatrace::datastore
