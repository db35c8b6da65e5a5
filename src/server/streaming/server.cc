#include "server/streaming/server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <random>

#include "common/runtime.h"
#include "messages/stream_message.h"
#include "metrics/registered.h"
#include "server/http/router.h"
#include "server/streaming/proxy_header.h"
#include "server/streaming/request_context.h"
#include "server/streaming/upgrade.h"

namespace lumatrace::server::streaming {
namespace asio = boost::asio;
namespace beast = boost::beast;
using metrics::adapter::CollectorOptions;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const char* eventName(connectivity::ConnectivityEvent e) {
  return connectivity::ConnectivityEvent_Name(e).c_str();
}

asio::awaitable<void> logRequest(http::Handler handler, std::shared_ptr<logger::Logger> logger,
                                 http::ResponseWriter& w, const http::Request& r) {
  auto start = std::chrono::steady_clock::now();
  // Kept as plain strings while the handler runs (a WebSocket for days), and
  // made into log fields again for the end line.
  struct Fields {
    std::string uuid, method, urlPath, remoteIP;
    logger::LogInfo info() const {
      return {{"uuid", uuid}, {"method", method}, {"urlPath", urlPath}, {"remote_ip", remoteIP}};
    }
  };
  const Fields fields{boost::uuids::to_string(NewRandomUUID()), r.Method, r.Path, r.RemoteAddr};
  logger->ActivityLog("request_start", fields.info());
  co_await handler(w, r);
  logger::LogInfo info = fields.info();
  info["duration_ms"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
  logger->ActivityLog("request_end", info);
}

asio::awaitable<void> writeStatus(http::ResponseWriter& w) {
  w.WriteHeader(200);
  w.Write("mtls ok");
  co_return;
}

asio::awaitable<void> serveWs(std::shared_ptr<Server> self, std::shared_ptr<logger::Logger> logger,
                              http::ResponseWriter& w, const http::Request& r) {
  auto ws = co_await self->promoteToWebsocket(w, r);
  if (!ws) co_return;
  // The connection's own copy of the request: the "X-TXID" rule may add a
  // header value to it.
  // It is needed only until the manager is built; the connection may last
  // for days.
  auto request = std::make_unique<http::Request>(r);
  RequestContext context{request.get()};
  auto identity = extractIdentityFromConnection(*request);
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

http::Handler serveHTTPWithLogs(http::Handler handler, std::shared_ptr<logger::Logger> logger) {
  return [handler = std::move(handler), logger = std::move(logger)](http::ResponseWriter& w,
                                                                    const http::Request& r) {
    return logRequest(handler, logger, w, r);
  };
}

SocketOptions SocketOptionsFromConfig(const config::Config& config,
                                      std::shared_ptr<metrics::MetricCollector> collector) {
  SocketOptions o;
  o.collector = std::move(collector);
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
  if (!socketOptions->collector) socketOptions->collector = metricsCollector_;
  // The writer tasks report through the server; the server outlives every
  // connection, so a plain pointer is enough.
  socketOptions->reportFault = [this](std::string_view task, const Error& fault) {
    ReportTaskFault(task, fault);
  };
  socketOptions_ = std::move(socketOptions);
}

void Server::ReportTaskFault(std::string_view task, const Error& fault) const {
  airbrake::TaskFaultLogger(logger_, airbrakeHandler_)(task, fault);
}

void Server::ShutdownConnections() {
  // Set before the registry is read: a connection registering meanwhile
  // either is in the list or sees the flag (the registry's lock orders the
  // two), so none is missed.
  stopping_.store(true);
  for (const auto& manager : registry_->Sockets()) manager->Shutdown();
}

void Server::StartAckTask(asio::any_io_executor executor) {
  if (!ackChan_) return;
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
  co_return std::move(accepted.value);
}

Result<InitResult> InitServer(const config::Config& config,
                              std::shared_ptr<const telemetry::DispatchRules> dispatchRules,
                              ServerDeps deps) {
  auto options = std::make_shared<SocketOptions>(SocketOptionsFromConfig(config, deps.collector));
  options->writeWait = deps.writeWait;
  auto airbrakeHandler = deps.airbrakeHandler;
  auto logger = deps.logger ? deps.logger : logger::Logger::Discard();
  auto server = std::make_shared<Server>(std::move(dispatchRules), std::move(deps), options);

  auto router = std::make_shared<http::Router>();
  router->Handle("/", server->ServeBinaryWs());
  http::Handler status = server->Status();
  if (airbrakeHandler) status = airbrakeHandler->WithReporting(std::move(status));
  router->Handle("/status", std::move(status));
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
  if (!config.TLS) co_return Error("tls: no server certificate configured");
  co_return co_await server.ListenAndServeTLS(config.TLS->ServerCert, config.TLS->ServerKey,
                                              settings);
}

asio::awaitable<void> Server::registerSocket(
    std::shared_ptr<SocketManager> manager,
    std::shared_ptr<telemetry::BinarySerializer> serializer) {
  // A device chooses its socket id ("X-TXID"); a connection asking for an id
  // that a live connection holds gets a fresh one, so no connection can take
  // over another's acknowledgements. Bounded: a fresh random id is taken.
  for (int attempt = 0; attempt < 8 && !registry_->RegisterSocket(manager); ++attempt) {
    std::string requested = manager->SocketID();
    manager->assignSocketID(boost::uuids::to_string(NewRandomUUID()));
    logger_->ActivityLog("socket_id_reassigned",
                         {{"requested_txid", requested}, {"txid", manager->SocketID()}});
  }
  // Upgraded after the stop began: closed like the others, once its read
  // loop starts.
  if (stopping_.load()) manager->Shutdown();
  Error err = co_await dispatchConnectivityEvent(manager, serializer, connectivity::CONNECTED);
  if (err) {
    logger_->ErrorLog("connectivity_registeration_error", err,
                      {{"deviceID", manager->Identity().DeviceID},
                       {"event", eventName(connectivity::CONNECTED)}});
  }
}

asio::awaitable<void> Server::deregisterSocket(
    std::shared_ptr<SocketManager> manager,
    std::shared_ptr<telemetry::BinarySerializer> serializer) {
  registry_->DeregisterSocket(manager);
  Error err = co_await dispatchConnectivityEvent(manager, serializer, connectivity::DISCONNECTED);
  if (err) {
    logger_->ErrorLog("connectivity_deregisteration_error", err,
                      {{"deviceID", manager->Identity().DeviceID},
                       {"event", eventName(connectivity::DISCONNECTED)}});
  }
}

asio::awaitable<Error> Server::dispatchConnectivityEvent(
    std::shared_ptr<SocketManager> manager, std::shared_ptr<telemetry::BinarySerializer> serializer,
    connectivity::ConnectivityEvent event) {
  auto rule = rules_->find("connectivity");
  if (rule == rules_->end()) co_return Error();

  auto now = std::chrono::system_clock::now();
  auto sinceEpoch = now.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs);

  connectivity::VehicleConnectivity payload;
  payload.set_vin(manager->Identity().DeviceID);
  payload.set_connection_id(manager->SocketID());
  payload.set_status(event);
  payload.mutable_created_at()->set_seconds(secs.count());
  payload.mutable_created_at()->set_nanos(static_cast<int32_t>(nanos.count()));
  payload.set_network_interface(manager->GetNetworkInterface());
  std::string payloadBytes;
  if (!payload.SerializeToString(&payloadBytes)) {
    co_return Error("unable to encode connectivity event");
  }

  messages::StreamMessage msg;
  msg.TXID = manager->SocketID();
  msg.SenderID = manager->Identity().SenderID;
  msg.DeviceID = manager->Identity().DeviceID;
  msg.DeviceType = "vehicle_device";
  msg.MessageTopic = "connectivity";
  msg.Payload = payloadBytes;
  msg.CreatedAt = static_cast<uint32_t>(secs.count());
  std::string bytes = msg.ToBytes();

  auto built = telemetry::NewRecord(serializer, bytes, manager->SocketID(),
                                    manager->TransmitDecodedRecords());
  if (built.err) co_return built.err;
  std::shared_ptr<const telemetry::Record> record = built.value;
  for (const auto& producer : rule->second) co_await producer->Produce(record);
  co_return Error();
}

}  // namespace lumatrace::server::streaming
