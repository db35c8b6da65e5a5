#include "server/streaming/server.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <random>

#include "common/runtime.h"
#include "messages/identity.h"
#include "messages/stream_message.h"
#include "metrics/registered.h"
#include "server/http/router.h"
#include "server/streaming/proxy_header.h"

namespace lumatrace::server::streaming {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using metrics::adapter::CollectorOptions;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any value of the header, read as a comma-separated token list,
// holds `token` (compared without regard to case).
bool headerHasToken(const http::Request& r, std::string_view name, std::string_view token) {
  auto range = r.Header.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      if (equalFold(trim(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The key must be the Base64 text of 16 bytes: 22 digits and "==".
bool validChallengeKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::string headerValue(const http::Request& r, std::string_view name) {
  auto it = r.Header.find(name);
  return it == r.Header.end() ? std::string() : std::string(it->value());
}

// The last common name of a distinguished name, as the standard X.509
// reader of most platforms reports it; empty when there is none.
std::string commonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  int idx = -1;
  int last = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) last = idx;
  if (last < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// The answer that accepts an opening handshake with this key: the accept
// value is the Base64 SHA-1 of the key and the protocol's fixed GUID.
std::string switchingProtocols(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      reinterpret_cast<const char*>(accept));
}

const char* eventName(connectivity::ConnectivityEvent e) {
  return connectivity::ConnectivityEvent_Name(e).c_str();
}

}  // namespace

boost::uuids::uuid NewRandomUUID() {
  thread_local boost::uuids::random_generator gen;
  return gen();
}

std::optional<boost::uuids::uuid> ParseUUID(std::string_view s) {
  if (s.size() == 45) {
    if (!equalFold(s.substr(0, 9), "urn:uuid:")) return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  boost::uuids::uuid u{};
  for (size_t i = 0; i < 16; ++i) {
    int v = 0;
    for (char c : {hex[2 * i], hex[2 * i + 1]}) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    u.data[i] = static_cast<uint8_t>(v);
  }
  return u;
}

std::pair<logger::LogInfo, boost::uuids::uuid> buildRequestContext(const RequestContext& context) {
  boost::uuids::uuid id = NewRandomUUID();
  logger::LogInfo info;
  if (http::Request* r = context.request) {
    auto parsed = ParseUUID(headerValue(*r, "X-TXID"));
    if (parsed) {
      id = *parsed;
    } else {
      r->Header.insert("X-TXID", boost::uuids::to_string(id));
    }
    info["network_interface"] = headerValue(*r, "X-Network-Interface");
    info["txid"] = boost::uuids::to_string(id);
    info["method"] = r->Method;
    info["path"] = r->Path;
    info["user_agent"] = headerValue(*r, "User-Agent");
    info["X-Forwarded-For"] = headerValue(*r, "X-Forwarded-For");
  }
  return {std::move(info), id};
}

Result<http::X509Ptr> extractCertFromHeaders(const http::Request& request) {
  if (!request.TLS) return {nullptr, Error("missing_tls_state")};
  if (request.TLS->VerifiedChain.empty() || !request.TLS->VerifiedChain.front()) {
    return {nullptr, Error("missing_verified_client_certificate")};
  }
  return {request.TLS->VerifiedChain.front(), {}};
}

Result<std::shared_ptr<telemetry::RequestIdentity>> extractIdentityFromConnection(
    const http::Request& request) {
  auto leaf = extractCertFromHeaders(request);
  if (leaf.err) return {nullptr, leaf.err};
  auto identity = messages::CreateIdentityFromCert(leaf.value.get());
  if (identity.err) {
    return {nullptr, Error::Format("create_identity issuer: {}, common_name: {}, err: {}",
                                   commonName(X509_get_issuer_name(leaf.value.get())),
                                   commonName(X509_get_subject_name(leaf.value.get())),
                                   identity.err.message())};
  }
  auto out = std::make_shared<telemetry::RequestIdentity>();
  out->DeviceID = identity.value.DeviceID;
  out->SenderID = identity.value.DeviceType + "." + identity.value.DeviceID;
  out->DeviceClientVersion = headerValue(request, "Version");
  return {std::move(out), {}};
}

namespace {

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
  constexpr std::string_view kNotWebSocket =
      "websocket: the client is not using the websocket protocol: ";
  int status = 0;
  Error refusal;
  if (!headerHasToken(r, "Connection", "upgrade")) {
    status = 400;
    refusal =
        Error(std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header");
  } else if (!headerHasToken(r, "Upgrade", "websocket")) {
    status = 400;
    refusal = Error(std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header");
  } else if (r.Method != "GET") {
    status = 405;
    refusal = Error(std::string(kNotWebSocket) + "request method is not GET");
  } else if (!headerHasToken(r, "Sec-Websocket-Version", "13")) {
    status = 400;
    refusal =
        Error("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  } else if (!validChallengeKey(headerValue(r, "Sec-Websocket-Key"))) {
    status = 400;
    refusal = Error(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
        "value of 16-byte length");
  } else if (r.Version < 11) {
    // The upgrade mechanism is HTTP/1.1's; a 1.0 peer or intermediary may
    // not keep the connection open for the new protocol.
    status = 400;
    refusal = Error("websocket: not a websocket handshake: HTTP/1.1 or later is required");
  } else if (r.Header.find("Host") == r.Header.end()) {
    // HTTP/1.1 makes a request without Host a bad request.
    status = 400;
    refusal = Error("websocket: not a websocket handshake: 'Host' header is missing");
  }
  if (status != 0) {
    w.Header().set("Sec-Websocket-Version", "13");
    http::ErrorResponse(w, http::StatusText(status), status);
    if (airbrakeHandler_) airbrakeHandler_->ReportError(r, refusal);
    co_return nullptr;
  }

  auto fail = [&](Error err) {
    if (airbrakeHandler_) airbrakeHandler_->ReportError(r, err);
    logger_->ErrorLog("websocket_promotion_error", err);
  };
  std::unique_ptr<http::TLSStream> tls =
      r.Connection ? r.Connection->Hijack<http::TLSStream>() : nullptr;
  if (!tls) {
    fail(Error("websocket: connection cannot be taken over"));
    co_return nullptr;
  }
  auto ws = std::make_unique<WebSocket>(std::move(*tls));
  // Frames the device sent right behind its request were read with it.
  ws->next_layer().unread(r.Connection->TakeReadAhead());
  r.Connection->ReleaseRaw();
  ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  ws->read_message_max(kMaxWebSocketMessage);
  ws->write_buffer_bytes(1024);

  // The checks above are the only judge of the handshake. The WebSocket
  // layer is handed a request that passes its own stricter checks, and its
  // answer (which names the library and its version) is diverted: the
  // device gets ours.
  const std::string key = headerValue(r, "Sec-Websocket-Key");
  http::BeastRequest upgrade{beast::http::verb::get, "/", 11};
  upgrade.set(beast::http::field::host, "device");
  upgrade.set(beast::http::field::connection, "Upgrade");
  upgrade.set(beast::http::field::upgrade, "websocket");
  upgrade.set(beast::http::field::sec_websocket_version, "13");
  upgrade.set(beast::http::field::sec_websocket_key, key);
  std::string diverted;
  ws->next_layer().divertWrites(&diverted);
  auto [ec] = co_await ws->async_accept(upgrade, kTuple);
  ws->next_layer().divertWrites(nullptr);
  ws->next_layer().followFrames();
  if (ec) {
    fail(Error(ec.message()));
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    co_return nullptr;
  }
  const std::string answer = switchingProtocols(key);
  auto [wec, written] =
      co_await asio::async_write(ws->next_layer().next_layer(), asio::buffer(answer), kTuple);
  if (wec) {
    fail(Error(wec.message()));
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    co_return nullptr;
  }
  co_return ws;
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
