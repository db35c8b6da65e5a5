#include "datastore/mqtt/producer.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "datastore/mqtt/payload.h"
#include "metrics/registered.h"
#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"
#include "telemetry/record_types.h"

namespace lumatrace::datastore::mqtt {

const char kContextCanceled[] = "context canceled";

namespace {

using Clock = std::chrono::steady_clock;
using metrics::adapter::CollectorOptions;
using metrics::adapter::Counter;

constexpr auto kConnectWait = std::chrono::seconds(5);
// The longest pause between automatic reconnection attempts.
constexpr auto kMaxReconnectInterval = std::chrono::minutes(10);
// Messages handed to the client and not yet written, and unconfirmed
// deliveries: bounds on the client's memory, far above what the records in
// flight of all connections need.
constexpr int kMaxQueuedMessages = 65535;
constexpr int kMaxInflight = 65535;

struct MQTTMetrics {
  std::shared_ptr<Counter> errors;
  std::shared_ptr<Counter> publishCount;
  std::shared_ptr<Counter> publishBytes;
  std::shared_ptr<Counter> reliableAckCount;
};

void registerMQTTMetrics(metrics::MetricCollector& c, MQTTMetrics& m) {
  // The record type is read from the device's message.
  const std::vector<std::string> labels = {"record_type"};
  m.errors = c.RegisterCounter(CollectorOptions{
      "mqtt_err", "The number of errors while publishing to MQTT.", labels, labels});
  m.publishCount = c.RegisterCounter(CollectorOptions{
      "mqtt_publish_total", "The number of values published to MQTT.", labels, labels});
  m.publishBytes = c.RegisterCounter(CollectorOptions{
      "mqtt_publish_total_bytes", "The number of JSON bytes published to MQTT.", labels, labels});
  m.reliableAckCount = c.RegisterCounter(CollectorOptions{
      "mqtt_reliable_ack_total",
      "The number of records published to MQTT topics for which we sent a reliable ACK.", labels,
      labels});
}

metrics::Registered<MQTTMetrics>& mqttMetricSet() {
  static metrics::Registered<MQTTMetrics> set(registerMQTTMetrics);
  return set;
}

const MQTTMetrics& mqttMetrics() { return mqttMetricSet().Get(); }

// A counter that follows the registration: the base class is built before
// the collector may have been given, and keeps the handle it gets.
class ReliableAckCounter : public Counter {
 public:
  void Add(int64_t n, metrics::adapter::Labels labels) override {
    mqttMetrics().reliableAckCount->Add(n, labels);
  }
  void Inc(metrics::adapter::Labels labels) override {
    mqttMetrics().reliableAckCount->Inc(labels);
  }
};

Error tokenError(const ::mqtt::token& tok) {
  int rc = tok.get_return_code();
  auto reason = tok.get_reason_code();
  if (rc == 0 && reason <= ::mqtt::ReasonCode::GRANTED_QOS_2) return Error();
  std::string text = ::mqtt::exception::error_str(rc);
  if (text.empty()) text = fmt::format("error {}", rc);
  if (reason > ::mqtt::ReasonCode::GRANTED_QOS_2) {
    text += fmt::format(" (reason code {})", static_cast<int>(reason));
  }
  return Error(std::move(text));
}

// A broker ends the session of a client that publishes on a topic with a
// wildcard or a NUL, or on one that is not UTF-8; the levels come from the
// device (its VIN, its alert and error names), so such a topic is refused
// here instead of costing every vehicle the connection.
Error checkTopic(const std::string& topic) {
  if (topic.size() > 65535) return Error("topic is longer than 65535 bytes");
  for (char c : topic) {
    if (c == '+' || c == '#' || c == '\0') {
      return Error("topic holds a wildcard or NUL character");
    }
  }
  for (size_t i = 0; i < topic.size();) {
    auto c = static_cast<unsigned char>(topic[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > topic.size()) return Error("topic is not UTF-8");
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(topic[i + k]) & 0xC0) != 0x80) {
        return Error("topic is not UTF-8");
      }
    }
    i += n;
  }
  return Error();
}

bool isTLSScheme(const std::string& uri) {
  for (const char* scheme : {"ssl://", "tls://", "mqtts://", "wss://"}) {
    if (uri.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

// The client library knows TLS brokers as "ssl://".
std::string clientURI(const std::string& broker) {
  if (broker.rfind("tls://", 0) == 0) return "ssl://" + broker.substr(6);
  return broker;
}

}  // namespace

// Completes the handles of the client's deliveries. The client calls it on
// its own threads; each publish carries, as its user context, an entry that
// this listener owns until the delivery completes, or until the listener is
// destroyed after the client, for deliveries that never did.
class TokenListener : public ::mqtt::iaction_listener {
 public:
  struct Entry {
    PublishHandle handle;
  };

  ~TokenListener() override {
    for (Entry* e : live_) delete e;
  }

  Entry* Add(PublishHandle handle) {
    auto* e = new Entry{std::move(handle)};
    std::lock_guard lock(mu_);
    live_.insert(e);
    return e;
  }

  // For a publish the client refused: it will never call back.
  void Drop(Entry* e) {
    {
      std::lock_guard lock(mu_);
      live_.erase(e);
    }
    delete e;
  }

  void on_success(const ::mqtt::token& tok) override { finish(tok, Error()); }
  void on_failure(const ::mqtt::token& tok) override {
    Error err = tokenError(tok);
    finish(tok, err ? err : Error("delivery failed"));
  }

 private:
  void finish(const ::mqtt::token& tok, Error err) {
    auto* e = static_cast<Entry*>(tok.get_user_context());
    {
      std::lock_guard lock(mu_);
      if (e == nullptr || live_.erase(e) == 0) return;
    }
    e->handle->Complete(std::move(err));
    delete e;
  }

  std::mutex mu_;
  std::unordered_set<Entry*> live_;
};

void ApplyDefaults(Section& config) {
  if (config.ConnectTimeout == 0) config.ConnectTimeout = 30000;
  if (config.PublishTimeout == 0) config.PublishTimeout = 2500;
  if (config.DisconnectTimeout == 0) config.DisconnectTimeout = 250;
  if (config.ConnectRetryInterval == 0) config.ConnectRetryInterval = 10000;
  if (config.KeepAlive == 0) config.KeepAlive = 30;
}

boost::asio::awaitable<Error> waitTokenTimeout(PublishHandle handle, Clock::duration limit) {
  if (limit <= Clock::duration::zero() && !handle->Done()) co_return Error(kContextCanceled);
  auto outcome = co_await handle->Wait(std::max(limit, Clock::duration::zero()));
  if (!outcome) co_return Error(kContextCanceled);
  co_return *outcome;
}

// The messages of one record as they are handed to the client.
class Producer::Publisher {
 public:
  Publisher(const telemetry::Record& record, boost::asio::any_io_executor executor)
      : record(record), executor(std::move(executor)) {}
  const telemetry::Record& record;
  boost::asio::any_io_executor executor;
  std::vector<PublishHandle> handles;
  std::string buffer;
};

Producer::Producer(std::stop_token ctx, Section config, std::string ns, ProducerDeps deps)
    : ProducerBase(std::move(deps), std::make_shared<ReliableAckCounter>()),
      ctx_(std::move(ctx)),
      config_(std::move(config)),
      namespace_(std::move(ns)),
      listener_(std::make_unique<TokenListener>()) {
  try {
    // Every connection of the server publishes through this one client, so
    // the library's queue (100 messages by default) would refuse publishes
    // under ordinary load; the records' own budgets bound how long a
    // message may wait in it.
    ::mqtt::create_options create(MQTTVERSION_DEFAULT);
    create.set_max_buffered_messages(kMaxQueuedMessages);
    client_ =
        std::make_unique<::mqtt::async_client>(clientURI(config_.Broker), config_.ClientID, create);
  } catch (const ::mqtt::exception& e) {
    createErr_ = Error::Format("mqtt client for broker {}: {}", config_.Broker, e.what());
  }
}

Producer::~Producer() {
  // The client's threads must be gone before the listener they call.
  client_.reset();
}

Result<std::shared_ptr<Producer>> NewProducer(Options options, metrics::MetricCollector* collector,
                                              ProducerDeps deps) {
  mqttMetricSet().Ensure(collector);
  ApplyDefaults(options.settings);
  return {std::make_shared<Producer>(std::move(options.stop), std::move(options.settings),
                                     std::move(options.ns), std::move(deps)),
          {}};
}

Error Producer::Connect() {
  if (!client_) return createErr_;
  ::mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_keep_alive_interval(std::chrono::seconds(config_.KeepAlive));
  // The library counts whole seconds and covers the dial with the same limit.
  opts.set_connect_timeout(
      std::chrono::seconds(std::max<int64_t>(1, (config_.ConnectTimeout + 999) / 1000)));
  opts.set_automatic_reconnect(std::chrono::seconds(1), kMaxReconnectInterval);
  opts.set_max_inflight(kMaxInflight);
  if (!config_.Username.empty()) opts.set_user_name(config_.Username);
  if (!config_.Password.empty()) opts.set_password(config_.Password);
  if (isTLSScheme(config_.Broker)) {
    // The system's trust store and host-name checking; no settings of its own.
    ::mqtt::ssl_options ssl;
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    opts.set_ssl(std::move(ssl));
  }

  // The first connection is retried until the wait is over, so a broker that
  // refuses at first but comes up within it is still reached.
  const auto deadline = Clock::now() + kConnectWait;
  const auto retry = std::chrono::milliseconds(config_.ConnectRetryInterval);
  for (;;) {
    Error attempt;
    try {
      ::mqtt::token_ptr tok = client_->connect(opts);
      if (!tok->wait_until(deadline)) break;
      return Error();
    } catch (const ::mqtt::exception& e) {
      attempt = Error(e.what());
    }
    log().ErrorLog("mqtt_connect_attempt_failed", attempt, {{"broker", config_.Broker}});
    if (Clock::now() + retry >= deadline) {
      std::this_thread::sleep_until(deadline);
      break;
    }
    std::this_thread::sleep_for(retry);
  }
  return Error::Format("connection attempt timed out after {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(kConnectWait).count());
}

logger::LogInfo Producer::createLogInfo(const telemetry::Record& record) const {
  return {
      {"topic_name", namespace_ + "_" + record.TxType}, {"txid", record.Txid}, {"vin", record.Vin}};
}

void Producer::updateMetrics(const std::string& recordType, size_t bytes) const {
  const auto& m = mqttMetrics();
  m.publishBytes->Add(static_cast<int64_t>(bytes), {{"record_type", recordType}});
  m.publishCount->Inc({{"record_type", recordType}});
}

Error Producer::publish(Publisher& p, const std::string& topic, const JsonValue& value) {
  p.buffer.clear();
  if (Error err = EncodeJSON(value, p.buffer)) {
    return Error::Format("failed to marshal JSON for MQTT topic {}: {}", topic, err.message());
  }
  if (Error err = checkTopic(topic)) {
    return Error::Format("invalid MQTT topic {}: {}", topic, err.message());
  }
  auto handle = PublishHandle::element_type::Create(p.executor);
  if (!client_) {
    handle->Complete(createErr_);
  } else {
    TokenListener::Entry* entry = listener_->Add(handle);
    try {
      client_->publish(topic, p.buffer.data(), p.buffer.size(), config_.QoS, config_.Retained,
                       entry, *listener_);
    } catch (const ::mqtt::exception& e) {
      // Not connected (the automatic reconnection is under way), or a full
      // queue: the message fails now rather than at the end of the budget.
      listener_->Drop(entry);
      handle->Complete(Error(e.what()));
    }
  }
  p.handles.push_back(std::move(handle));
  updateMetrics(p.record.TxType, p.buffer.size());
  return Error();
}

Error Producer::processVehicleFields(Publisher& p, const google::protobuf::Message& message) {
  const auto& payload = static_cast<const ::telemetry::vehicle_data::Payload&>(message);
  const std::string prefix = config_.TopicBase + "/" + p.record.Vin + "/v/";
  for (const auto& [name, value] : payloadToMap(payload)) {
    if (Error err = publish(p, prefix + name, value)) return err;
  }
  return Error();
}

Error Producer::processVehicleAlerts(Publisher& p, const google::protobuf::Message& message) {
  const auto& alerts = static_cast<const ::telemetry::vehicle_alerts::VehicleAlerts&>(message);
  struct Group {
    const std::string* name;
    std::vector<const ::telemetry::vehicle_alerts::VehicleAlert*> history;
    const ::telemetry::vehicle_alerts::VehicleAlert* current = nullptr;
  };
  std::vector<Group> groups;
  for (const auto& alert : alerts.alerts()) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return *g.name == alert.name(); });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{&alert.name(), {}, nullptr});
    it->history.push_back(&alert);
    if (!alert.has_started_at()) continue;
    // Only a strictly later start replaces: of equal starts the first stays.
    const auto& s = alert.started_at();
    if (it->current == nullptr ||
        std::pair(s.seconds(), s.nanos()) >
            std::pair(it->current->started_at().seconds(), it->current->started_at().nanos())) {
      it->current = &alert;
    }
  }
  const std::string prefix = config_.TopicBase + "/" + p.record.Vin + "/alerts/";
  for (const Group& g : groups) {
    if (g.current == nullptr) continue;
    if (Error err = publish(p, prefix + *g.name + "/current", vehicleAlertToMqttMap(*g.current))) {
      return err;
    }
  }
  for (const Group& g : groups) {
    JsonList list;
    list.reserve(g.history.size());
    for (const auto* a : g.history) list.push_back(vehicleAlertToMqttMap(*a));
    if (Error err = publish(p, prefix + *g.name + "/history", JsonValue(std::move(list)))) {
      return err;
    }
  }
  return Error();
}

Error Producer::processVehicleErrors(Publisher& p, const google::protobuf::Message& message) {
  const auto& errors = static_cast<const ::telemetry::vehicle_error::VehicleErrors&>(message);
  const std::string prefix = config_.TopicBase + "/" + p.record.Vin + "/errors/";
  for (const auto& e : errors.errors()) {
    if (Error err = publish(p, prefix + e.name(), vehicleErrorToMqttMap(e))) return err;
  }
  return Error();
}

Error Producer::processVehicleConnectivity(Publisher& p, const google::protobuf::Message& message) {
  const auto& conn =
      static_cast<const ::telemetry::vehicle_connectivity::VehicleConnectivity&>(message);
  return publish(p, config_.TopicBase + "/" + p.record.Vin + "/connectivity",
                 vehicleConnectivityToMqttMap(conn));
}

Producer::Published Producer::publishRecord(const telemetry::Record& record,
                                            boost::asio::any_io_executor executor) {
  Publisher p(record, std::move(executor));
  Published out;
  telemetry::VisitPayload(
      record.GetProtoMessage(),
      telemetry::Overloaded{[&](const ::telemetry::vehicle_data::Payload& m) {
                              out.err = processVehicleFields(p, m);
                            },
                            [&](const ::telemetry::vehicle_alerts::VehicleAlerts& m) {
                              out.err = processVehicleAlerts(p, m);
                            },
                            [&](const ::telemetry::vehicle_error::VehicleErrors& m) {
                              out.err = processVehicleErrors(p, m);
                            },
                            [&](const ::telemetry::vehicle_connectivity::VehicleConnectivity& m) {
                              out.err = processVehicleConnectivity(p, m);
                            },
                            [&](telemetry::UnknownPayload) { out.unknownType = true; }});
  out.handles = std::move(p.handles);
  return out;
}

boost::asio::awaitable<Delivery> Producer::Deliver(
    const std::shared_ptr<const telemetry::Record>& record) {
  if (ctx_.stop_requested()) co_return Delivery::Dropped();
  auto executor = co_await boost::asio::this_coro::executor;
  Published published = publishRecord(*record, executor);
  if (published.unknownType) {
    co_return Delivery::Failed("mqtt_unknown_payload_type", Error(), createLogInfo(*record));
  }
  Counter* errors = mqttMetrics().errors.get();
  if (published.err) {
    co_return Delivery::Failed("mqtt_process_payload_error", published.err, createLogInfo(*record),
                               errors);
  }
  // One budget for the whole record: the messages went out together, so
  // their confirmations are awaited together. Every failed one is reported.
  const auto budget = std::chrono::milliseconds(config_.PublishTimeout);
  const auto start = Clock::now();
  Delivery delivery;
  for (auto& handle : published.handles) {
    Error err = co_await waitTokenTimeout(handle, budget - (Clock::now() - start));
    if (err) delivery.Fail("mqtt_publish_error", err, createLogInfo(*record), errors);
  }
  co_return delivery;
}

boost::asio::awaitable<Error> Producer::Close(Clock::time_point deadline) {
  if (!client_) co_return Error();
  auto allowed = std::chrono::milliseconds(config_.DisconnectTimeout);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  allowed = std::clamp(left, std::chrono::milliseconds(0), allowed);
  auto done = PublishHandle::element_type::Create(co_await boost::asio::this_coro::executor);
  TokenListener::Entry* entry = listener_->Add(done);
  try {
    client_->disconnect(static_cast<int>(allowed.count()), entry, *listener_);
  } catch (const ::mqtt::exception&) {
    // Never connected, or already disconnected: nothing is pending.
    listener_->Drop(entry);
    co_return Error();
  }
  // The client gives up on pending deliveries after `allowed`; a little more
  // lets its answer arrive.
  co_await done->Wait(allowed + std::chrono::milliseconds(100));
  co_return Error();
}

}  // namespace lumatrace::datastore::mqtt
