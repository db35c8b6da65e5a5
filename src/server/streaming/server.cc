/*
 * Assembles the streaming server and carries each device connection from HTTP request to closed
 * socket. InitServer turns the configuration into socket options, builds the Server, routes "/"
 * and "/status" through the request log and starts the acknowledgement task; nothing listens until
 * Serve runs. A request on "/" is upgraded, identified by its certificate, given a serializer and
 * a socket manager, registered, read until the socket ends and then deregistered. Connections
 * share the server's dispatch rules, options and registry, and the stop flag works together with
 * that registry.
 */
#include "server/streaming/server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "common/runtime.h"
#include "server/http/router.h"
#include "server/streaming/proxy_header.h"
#include "server/streaming/request_context.h"
#include "server/streaming/upgrade.h"

namespace lumatrace::server::streaming {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

asio::awaitable<void> writeStatus(http::ResponseWriter& w) {
  w.WriteHeader(200);
  w.Write("mtls ok");
  co_return;
}

// Runs for the whole life of one connection. Holding self by value keeps the server alive until
// the coroutine ends, which the plain pointer in the options' reportFault relies on.
asio::awaitable<void> serveWs(std::shared_ptr<Server> self, std::shared_ptr<logger::Logger> logger,
                              http::ResponseWriter& w, const http::Request& r) {
  auto ws = co_await self->promoteToWebsocket(w, r);
  if (!ws) co_return;
  // The connection's own copy of the request: the "X-TXID" rule may add a
  // header value to it.
  // It is needed only until the manager is built; the connection may last
  // for days.
  auto request = std::make_unique<http::Request>(r);
  // The context only borrows the request. NewSocketManager reads it while building and does not
  // keep it, so the context must not be used after the reset below.
  RequestContext context{request.get()};
  auto identity = extractIdentityFromConnection(*request);
  // The upgrade has already been answered, so no HTTP status can be sent any more: the TCP socket
  // is closed directly, without a WebSocket close frame.
  if (identity.err) {
    logger->ErrorLog("extract_sender_id_err", identity.err);
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    co_return;
  }
  auto serializer = telemetry::NewBinarySerializer(identity.value, self->DispatchRules(), logger);
  auto manager =
      NewSocketManager(context, identity.value, serializer, std::move(ws), self->Options(), logger);
  request.reset();
  // Nothing reads the HTTP layer's request from here on (the logging
  // middleware copied its fields when the request began).
  r.Connection->ReleaseRequest();
  co_await self->registerSocket(manager, serializer);
  // A catch block cannot contain co_await, so the exception is kept here, deregistration is
  // awaited outside the handler, and only then is it thrown on.
  std::exception_ptr fault;
  try {
    co_await manager->ProcessTelemetry();
  } catch (...) {
    fault = std::current_exception();
  }
  // Deregistration and the DISCONNECTED event happen however the socket ended.
  co_await self->deregisterSocket(manager, serializer);
  if (fault) std::rethrow_exception(fault);
}

}  // namespace

SocketOptions SocketOptionsFromConfig(const config::Config& config,
                                      std::shared_ptr<metrics::MetricCollector> collector) {
  SocketOptions o;
  o.collector = std::move(collector);
  // With the section missing or disabled, the limit fields keep the defaults of SocketOptions.
  if (config.RateLimit && config.RateLimit->Enabled) {
    o.rateLimitEnforced = true;
    o.messageLimit = config.RateLimit->MessageLimit;
    o.messageInterval = std::chrono::nanoseconds(config.RateLimit->MessageIntervalTimeSecond);
  }
  o.transmitDecodedRecords = config.TransmitDecodedRecords;
  o.vinsSignalTracking = config.VinsToTrack();
  o.reliableAcks = ReliableAcks(config.ReliableAckSources);
  return o;
}

// Null rules, logger and registry are replaced by empty ones, so later code uses them unchecked;
// the reporter and the acknowledgement channel may stay null and are tested at use. acks_ is built
// from ackChan_, registry_ and metricsCollector_, so those members must stay declared before it.
// socketOptions can still be null in this list, as its default is made in the body.
Server::Server(std::shared_ptr<const telemetry::DispatchRules> dispatchRules, ServerDeps deps,
               std::shared_ptr<SocketOptions> socketOptions)
    : rules_(dispatchRules ? std::move(dispatchRules)
                           : std::make_shared<const telemetry::DispatchRules>()),
      logger_(deps.logger ? std::move(deps.logger) : logger::Logger::Discard()),
      metricsCollector_(std::move(deps.collector)),
      airbrakeHandler_(std::move(deps.airbrakeHandler)),
      registry_(deps.registry ? std::move(deps.registry) : std::make_shared<SocketRegistry>()),
      ackChan_(std::move(deps.ackChan)),
      acks_(ackChan_, registry_, socketOptions ? socketOptions->reliableAcks : ReliableAcks(),
            metricsCollector_.get()) {
  if (!socketOptions) socketOptions = std::make_shared<SocketOptions>();
  // A collector already set in the options wins over the server's. The caller's object is changed
  // in place, and is reachable only as const through Options() afterwards.
  if (!socketOptions->collector) socketOptions->collector = metricsCollector_;
  // The writer tasks report through the server; the server outlives every
  // connection, so a plain pointer is enough.
  socketOptions->reportFault = [this](std::string_view task, const Error& fault) {
    ReportTaskFault(task, fault);
  };
  socketOptions_ = std::move(socketOptions);
}

void Server::ReportTaskFault(std::string_view task, const Error& fault) const {
  reporting::TaskFaultLogger(logger_, airbrakeHandler_)(task, fault);
}

void Server::ShutdownConnections() {
  // Set before the registry is read: a connection registering meanwhile
  // either is in the list or sees the flag (the registry's lock orders the
  // two), so none is missed.
  stopping_.store(true);
  // Shutdown posts to each connection's own executor, so this returns before the sockets have
  // closed.
  for (const auto& manager : registry_->Sockets()) manager->Shutdown();
}

void Server::StartAckTask(asio::any_io_executor executor) {
  if (!ackChan_) return;
  // The closures own the server, so it lives as long as the task does. This needs a server already
  // held by a shared_ptr, so the constructor cannot start the task.
  auto self = shared_from_this();
  SpawnSupervised(
      executor, "acknowledgements", [self] { return self->acks_.Run(); },
      [self, executor](std::string_view task, const Error& fault) {
        self->ReportTaskFault(task, fault);
        // The channel is still open (a fault, not the end): take over again.
        self->StartAckTask(executor);
      });
}

http::Handler Server::ServeBinaryWs() {
  return [self = shared_from_this()](http::ResponseWriter& w, const http::Request& r) {
    return serveWs(self, self->logger_, w, r);
  };
}

http::Handler Server::Status() const {
  return [](http::ResponseWriter& w, const http::Request&) { return writeStatus(w); };
}

asio::awaitable<std::unique_ptr<WebSocket>> Server::promoteToWebsocket(http::ResponseWriter& w,
                                                                       const http::Request& r) {
  UpgradeRefusal refused = CheckUpgrade(r);
  // Status 0 means the request may be upgraded; any other value is the HTTP status of the refusal.
  if (refused.status != 0) {
    w.Header().set("Sec-Websocket-Version", "13");
    http::ErrorResponse(w, http::StatusText(refused.status), refused.status);
    if (airbrakeHandler_) airbrakeHandler_->ReportError(r, refused.reason);
    co_return nullptr;
  }
  auto accepted = co_await AcceptUpgrade(r);
  if (accepted.err) {
    if (airbrakeHandler_) airbrakeHandler_->ReportError(r, accepted.err);
    logger_->ErrorLog("websocket_promotion_error", accepted.err);
    co_return nullptr;
  }
  // A member of a local is not moved implicitly, and a unique_ptr cannot be copied.
  co_return std::move(accepted.value);
}

Result<InitResult> InitServer(const config::Config& config,
                              std::shared_ptr<const telemetry::DispatchRules> dispatchRules,
                              ServerDeps deps) {
  auto options = std::make_shared<SocketOptions>(SocketOptionsFromConfig(config, deps.collector));
  options->writeWait = deps.writeWait;
  // Both are copied out before deps is moved into the server, which leaves its pointers empty; the
  // routes and the listener below still need them.
  auto airbrakeHandler = deps.airbrakeHandler;
  auto logger = deps.logger ? deps.logger : logger::Logger::Discard();
  auto server = std::make_shared<Server>(std::move(dispatchRules), std::move(deps), options);

  auto router = std::make_shared<http::Router>();
  router->Handle("/", server->ServeBinaryWs());
  http::Handler status = server->Status();
  // Only this route is wrapped: the WebSocket route reports its failed upgrades itself, in
  // promoteToWebsocket.
  if (airbrakeHandler) status = airbrakeHandler->WithReporting(std::move(status));
  router->Handle("/status", std::move(status));
  // The handler owns the router, which would otherwise be gone when this function returns.
  http::Handler routed = [router](http::ResponseWriter& w, const http::Request& r) {
    return router->Serve(w, r);
  };

  std::string addr = fmt::format("{}:{}", config.Host, config.Port);
  auto httpServer =
      std::make_shared<http::Server>(addr, serveHTTPWithLogs(std::move(routed), logger));
  // Behind a TCP load balancer the vehicle's address comes from the
  // balancer's header, read before the handshake.
  if (config.ProxyProtocol) httpServer->SetAcceptHook(ProxyProtocolHook(logger));
  httpServer->SetHandshakeTimeout(std::chrono::nanoseconds(config.EffectiveHandshakeTimeout()));
  httpServer->SetRequestLimits({.header = http::kDeviceHeaderLimit});

  server->StartAckTask(runtime::MainContext().get_executor());
  return {InitResult{std::move(httpServer), std::move(server)}, {}};
}

asio::awaitable<Error> Serve(http::Server& server, const config::Config& config,
                             const TLSServerSettings& settings) {
  // Checked first because the certificate and key paths are read through config.TLS. The reference
  // parameters must outlive the coroutine, which lasts as long as the listener.
  if (!config.TLS) co_return Error("tls: no server certificate configured");
  co_return co_await server.ListenAndServeTLS(config.TLS->ServerCert, config.TLS->ServerKey,
                                              settings);
}

}  // namespace lumatrace::server::streaming
