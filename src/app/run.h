// The process from start to end: configuration start-up, the components
// built from it, serving, and the two ways out (the listener fails, or a
// termination signal drains the server).
#pragma once

#include <memory>

#include "app/backends.h"
#include "common/error.h"
#include "config/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "telemetry/producer.h"

namespace lumatrace::app {

// What configuration start-up yields: the decoded configuration, the main
// logger, the metric collector and the acknowledgement channel.
struct Application {
  std::shared_ptr<config::Config> config;
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<metrics::MetricCollector> collector;
  std::shared_ptr<telemetry::AckChannel> ackChan;
};

// How start-up ends when it does not serve: the text for standard error and
// the exit status.
struct Exit {
  int status = 0;
  std::string text;
};

// Main logger, command line, configuration file, log settings, collector
// and acknowledgement channel. A command line that asks for the usage, or
// is wrong, yields the Exit to take instead.
struct Loaded {
  Application app;
  std::optional<Exit> exit;
  Error err;
};
Loaded LoadApplicationConfiguration(int argc, const char* const* argv);

// Runs the whole process and returns its exit status; every failure text
// has been written to standard error by then.
int Run(int argc, const char* const* argv);

}  // namespace lumatrace::app
