// The vehicle-facing server: the routes of the mutual-TLS listener, the
// WebSocket endpoint that turns each upgraded connection into a socket
// manager, and the stop path. Its parts live beside it: the upgrade
// (upgrade.h), the request context and log (request_context.h,
// request_log.h), registration with its connectivity events
// (connectivity.cc) and acknowledgement routing (acks.h).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/tls_settings.h"
#include "config/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "protos/vehicle_connectivity.pb.h"
#include "server/http/http.h"
#include "server/http/server.h"
#include "server/middleware/request_reporter.h"
#include "server/streaming/acks.h"
#include "server/streaming/request_context.h"
#include "server/streaming/request_log.h"
#include "server/streaming/socket.h"
#include "server/streaming/socket_registry.h"
#include "telemetry/record.h"

namespace lumatrace::server::streaming {

namespace connectivity = ::telemetry::vehicle_connectivity;

// The parts of the process the streaming server is built with.
struct ServerDeps {
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<metrics::MetricCollector> collector;
  std::shared_ptr<middleware::RequestReporter> airbrakeHandler;  // may be null
  std::shared_ptr<SocketRegistry> registry;
  std::shared_ptr<telemetry::AckChannel> ackChan;  // null: no acknowledgement task
  // See SocketOptions::writeWait; tests shorten it.
  std::chrono::nanoseconds writeWait = kWriteWait;
};

// The connections' settings, taken from the configuration once.
SocketOptions SocketOptionsFromConfig(const config::Config& config,
                                      std::shared_ptr<metrics::MetricCollector> collector);

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<const telemetry::DispatchRules> dispatchRules, ServerDeps deps,
         std::shared_ptr<SocketOptions> socketOptions);

  // The WebSocket endpoint.
  http::Handler ServeBinaryWs();
  // The answer of "/status".
  http::Handler Status() const;

  // The upgraded connection, or null when the upgrade failed (the refusal or
  // the failure has been answered and reported).
  boost::asio::awaitable<std::unique_ptr<WebSocket>> promoteToWebsocket(http::ResponseWriter& w,
                                                                        const http::Request& r);

  boost::asio::awaitable<void> registerSocket(
      std::shared_ptr<SocketManager> manager,
      std::shared_ptr<telemetry::BinarySerializer> serializer);
  boost::asio::awaitable<void> deregisterSocket(
      std::shared_ptr<SocketManager> manager,
      std::shared_ptr<telemetry::BinarySerializer> serializer);
  boost::asio::awaitable<Error> dispatchConnectivityEvent(
      std::shared_ptr<SocketManager> manager,
      std::shared_ptr<telemetry::BinarySerializer> serializer,
      connectivity::ConnectivityEvent event);

  // Runs the acknowledgement task on `executor`, supervised: after a fault
  // (logged and reported as "task_failed") it starts again, so that one bad
  // record does not leave every later confirmation waiting.
  void StartAckTask(boost::asio::any_io_executor executor);

  // Logs and reports a failed task.
  void ReportTaskFault(std::string_view task, const Error& fault) const;

  // Asks every connection to close ("going away") once its current message
  // is answered, and every connection that registers from then on as well:
  // a handshake under way when the stop begins ends in a close too.
  void ShutdownConnections();

  const std::shared_ptr<const telemetry::DispatchRules>& DispatchRules() const { return rules_; }
  const std::shared_ptr<const SocketOptions>& Options() const { return socketOptions_; }

 private:
  std::shared_ptr<const telemetry::DispatchRules> rules_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<metrics::MetricCollector> metricsCollector_;
  std::shared_ptr<middleware::RequestReporter> airbrakeHandler_;
  std::shared_ptr<SocketRegistry> registry_;
  std::shared_ptr<telemetry::AckChannel> ackChan_;
  AckRouter acks_;
  std::shared_ptr<const SocketOptions> socketOptions_;
  std::atomic<bool> stopping_{false};
};

struct InitResult {
  std::shared_ptr<http::Server> HTTPServer;
  std::shared_ptr<Server> StreamServer;
};

// Builds the server and its listener ("host:port", handler chain and
// routes) and starts the acknowledgement task on the main context. The
// error is always empty.
Result<InitResult> InitServer(const config::Config& config,
                              std::shared_ptr<const telemetry::DispatchRules> dispatchRules,
                              ServerDeps deps);

// Serves the listener with mutual TLS: loads the server certificate and key
// of the "tls" section into the listener settings and accepts until the
// listener fails or is closed. Always ends with the listener's error.
boost::asio::awaitable<Error> Serve(http::Server& server, const config::Config& config,
                                    const TLSServerSettings& settings);

}  // namespace lumatrace::server::streaming
