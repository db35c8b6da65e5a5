// The operator listeners: a liveness answer on "/status", the Prometheus
// scrape on "/metrics" and the profiler, plus the task that refreshes the
// process usage gauges. Each listener is a task of its own on the main
// context; one that cannot listen logs once and is gone, and the rest of the
// server goes on without it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "server/http/http.h"
#include "server/middleware/request_reporter.h"
#include "server/streaming/socket_registry.h"

namespace lumatrace::server::monitoring {

// Answers exactly 200 "ok", whatever the method.
http::Handler StatusHandler();

// The status router: "/status" only, reported to the error tracker through
// the handler; every other path gets the router's 404.
http::Handler StatusRouter(const middleware::RequestReporter& airbrakeHandler);

// Serves the status router over plain HTTP on every interface at
// config.StatusPort. A listener that cannot start logs "status".
void StartStatusServer(const config::Config& config, const std::shared_ptr<logger::Logger>& logger,
                       const std::shared_ptr<middleware::RequestReporter>& airbrakeHandler);

// One scrape of the process-wide registry, gzip-compressed when the request
// accepts it.
http::Handler MetricsHandler();

// "host:port" for a configured host (empty means loopback) and port.
std::string ListenAddress(const std::string& host, int64_t port, const char* defaultHost);

// Registers the application gauges, starts the metrics and profiler
// listeners that the monitoring section asks for, and the usage report. A
// fault of any of these tasks is logged and reported through
// `airbrakeHandler` (which may be null).
void StartServerMetrics(const config::Config& config, const std::shared_ptr<logger::Logger>& logger,
                        const std::shared_ptr<streaming::SocketRegistry>& registry,
                        const std::shared_ptr<metrics::MetricCollector>& collector,
                        const std::shared_ptr<const middleware::RequestReporter>& airbrakeHandler);

}  // namespace lumatrace::server::monitoring
