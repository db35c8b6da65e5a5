#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "clients/device/messages.h"
#include "common/runtime.h"
#include "logger/logger.h"
#include "messages/identity.h"
#include "stream_fixture.h"

namespace lumatrace::testing {
namespace asio = boost::asio;

namespace {

std::string seriesKey(const std::string& name, const std::vector<std::string>& labelNames,
                      metrics::adapter::Labels labels) {
  std::string key = name + "{";
  bool first = true;
  for (const auto& l : labels) {
    if (!first) key += ",";
    first = false;
    key += std::string(l.name) + "=" + std::string(l.value);
  }
  return key + "}";
}

class RecordingCounter : public metrics::adapter::Counter, public metrics::adapter::Gauge {
 public:
  RecordingCounter(RecordingCollector* c, metrics::adapter::CollectorOptions o)
      : c_(c), o_(std::move(o)) {}
  void Add(int64_t v, metrics::adapter::Labels l) override { update(key(l), v, false); }
  void Inc(metrics::adapter::Labels l) override { update(key(l), 1, false); }
  void Set(int64_t v, metrics::adapter::Labels l) override { update(key(l), v, true); }
  void Sub(int64_t v, metrics::adapter::Labels l) override { update(key(l), -v, false); }

 private:
  std::string key(metrics::adapter::Labels l) const { return seriesKey(o_.Name, o_.Labels, l); }
  void update(const std::string& k, int64_t v, bool set) {
    c_->maybeFail(o_.Name);
    c_->record(k, v, set);
  }
  RecordingCollector* c_;
  metrics::adapter::CollectorOptions o_;
};

class NoTimer : public metrics::adapter::Timer {
 public:
  void Observe(int64_t, metrics::adapter::Labels) override {}
};

// The main context runs for the whole test program on a thread of its own:
// the accept loops and the acknowledgement tasks live there.
void startMainContext() {
  static std::once_flag once;
  std::call_once(once, [] {
    static auto guard = asio::make_work_guard(runtime::MainContext());
    std::thread([] { runtime::MainContext().run(); }).detach();
  });
}

}  // namespace

std::shared_ptr<metrics::adapter::Counter> RecordingCollector::RegisterCounter(
    const metrics::adapter::CollectorOptions& options) {
  std::lock_guard lock(mu_);
  registered_[options.Name] = options;
  return std::make_shared<RecordingCounter>(this, options);
}

std::shared_ptr<metrics::adapter::Gauge> RecordingCollector::RegisterGauge(
    const metrics::adapter::CollectorOptions& options) {
  std::lock_guard lock(mu_);
  registered_[options.Name] = options;
  return std::make_shared<RecordingCounter>(this, options);
}

std::shared_ptr<metrics::adapter::Timer> RecordingCollector::RegisterTimer(
    const metrics::adapter::CollectorOptions& options) {
  std::lock_guard lock(mu_);
  registered_[options.Name] = options;
  return std::make_shared<NoTimer>();
}

void RecordingCollector::record(const std::string& key, int64_t delta, bool set) {
  std::lock_guard lock(mu_);
  if (set) {
    values_[key] = delta;
  } else {
    values_[key] += delta;
  }
}

void RecordingCollector::FailNextUpdate(const std::string& name) {
  std::lock_guard lock(mu_);
  failNext_ = name;
}

void RecordingCollector::maybeFail(const std::string& name) {
  std::lock_guard lock(mu_);
  if (failNext_.empty() || failNext_ != name) return;
  failNext_.clear();
  throw std::runtime_error("metric update failed: " + name);
}

int64_t RecordingCollector::Value(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels) const {
  std::string key = name + "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) key += ",";
    key += labels[i].first + "=" + labels[i].second;
  }
  key += "}";
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second;
}

std::map<std::string, metrics::adapter::CollectorOptions> RecordingCollector::Registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

RecordingCollector& Collector() {
  static auto* c = new RecordingCollector();
  return *c;
}

TestProducer::TestProducer(std::shared_ptr<telemetry::AckChannel> ackChan,
                           std::vector<std::string> reliableTypes)
    : ackChan_(std::move(ackChan)), reliableTypes_(std::move(reliableTypes)) {}

asio::awaitable<void> TestProducer::ProcessReliableAck(
    std::shared_ptr<const telemetry::Record> record) {
  if (!ackChan_) co_return;
  if (std::find(reliableTypes_.begin(), reliableTypes_.end(), record->TxType) ==
      reliableTypes_.end()) {
    co_return;
  }
  if (hold_) {
    std::lock_guard lock(mu_);
    held_.push_back(record);
    co_return;
  }
  co_await ackChan_->async_send(boost::system::error_code{}, record,
                                asio::as_tuple(asio::use_awaitable));
}

void TestProducer::BlockProduce() { block_ = true; }
void TestProducer::Unblock() { block_ = false; }

asio::awaitable<void> TestProducer::Produce(std::shared_ptr<const telemetry::Record> record) {
  if (!faultTxid_.empty() && record->Txid == faultTxid_) throw std::runtime_error("producer fault");
  if (block_) {
    ++blocked_;
    // Bounded: a test that forgets to unblock fails by its own timeouts.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && block_; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --blocked_;
  }
  {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  co_await ProcessReliableAck(record);
}

std::vector<std::shared_ptr<const telemetry::Record>> TestProducer::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::shared_ptr<const telemetry::Record>> TestProducer::RecordsOf(
    const std::string& type) const {
  std::vector<std::shared_ptr<const telemetry::Record>> out;
  for (auto& r : Records()) {
    if (r->TxType == type) out.push_back(r);
  }
  return out;
}

void TestProducer::Release() {
  hold_ = false;
  std::vector<std::shared_ptr<const telemetry::Record>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  auto chan = ackChan_;
  asio::co_spawn(
      runtime::MainContext(),
      [chan, held]() -> asio::awaitable<void> {
        for (auto& r : held) {
          co_await chan->async_send(boost::system::error_code{}, r,
                                    asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
}

boost::json::object BinaryConfig(const TestPKI& pki, uint16_t port, boost::json::object records) {
  return boost::json::object{
      {"host", "127.0.0.1"},
      {"port", port},
      {"log_level", "info"},
      {"json_log_enable", true},
      {"tls",
       {{"server_cert", pki.serverCert.string()},
        {"server_key", pki.serverKey.string()},
        {"ca_file", pki.deviceCA.string()}}},
      {"records", std::move(records)},
  };
}

TestPKI::TestPKI(const std::filesystem::path& d) : dir(d) {
  auto serverRoot = MakeRootCA("Test Server Root");
  auto server = MakeServerCert("localhost", serverRoot);
  serverCert = dir / "server.pem";
  serverKey = dir / "server.key";
  serverCA = dir / "server-ca.pem";
  WriteCertPem(serverCert, server.get());
  WriteKeyPem(serverKey, server.key.get());
  WriteCertPem(serverCA, serverRoot.get());

  auto vehicleIssuer = MakeRootCA("Zelvar Issuing CA");
  auto energyIssuer = MakeIntermediateCA("Zelvar Energy Product Issuing CA", vehicleIssuer);
  deviceCA = dir / "device-ca.pem";
  WriteCertPem(deviceCA, vehicleIssuer.get());

  auto vehicle = MakeLeaf(kVin, vehicleIssuer);
  vehicleCert = dir / "vehicle.pem";
  vehicleKey = dir / "vehicle.key";
  WriteCertPem(vehicleCert, vehicle.get());
  WriteKeyPem(vehicleKey, vehicle.key.get());

  auto excluded =
      MakeLeaf("energy-1", energyIssuer, {}, {std::string(messages::WifiEapCertOID), "clientAuth"});
  excludedCert = dir / "excluded.pem";
  excludedKey = dir / "excluded.key";
  WriteChainPem(excludedCert, {excluded.get(), energyIssuer.get()});
  WriteKeyPem(excludedKey, excluded.key.get());

  auto rogue = MakeRootCA("Rogue Issuing CA");
  auto untrusted = MakeLeaf(kVin, rogue);
  untrustedCert = dir / "untrusted.pem";
  untrustedKey = dir / "untrusted.key";
  WriteCertPem(untrustedCert, untrusted.get());
  WriteKeyPem(untrustedKey, untrusted.key.get());
}

StreamServer::StreamServer(StreamServerOptions options)
    : pki(dir.path()), stopped_(std::make_shared<std::atomic<bool>>(false)) {
  startMainContext();
  log = std::make_unique<LogCapture>(LogCapture::Layout::kJSON);
  const auto& logger = log->logger();
  logger::textlog::SetOutput(logger);

  config = std::make_shared<config::Config>();
  config->Host = "127.0.0.1";
  config->Port = 0;
  config->Records = options.records;
  config->ReliableAckSources = options.reliableAckSources;
  config->RateLimit = options.rateLimit;
  collector =
      std::shared_ptr<metrics::MetricCollector>(&Collector(), [](metrics::MetricCollector*) {});
  ackChan = std::make_shared<telemetry::AckChannel>(runtime::MainContext(), 0);

  producer = std::make_shared<TestProducer>(ackChan, options.reliableTypes);
  auto rules = std::make_shared<telemetry::DispatchRules>();
  for (const auto& [type, names] : options.records) {
    for (size_t i = 0; i < names.size(); ++i) (*rules)[type].push_back(producer);
  }
  registry = std::make_shared<server::streaming::SocketRegistry>();
  auto handler = std::make_shared<server::middleware::RequestReporter>();
  init =
      server::streaming::InitServer(
          *config, rules, {logger, collector, handler, registry, ackChan, options.writeWait})
          .value;

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  ctx->load_verify_file(pki.deviceCA.string());
  if (Error e = server::http::PrepareServerContext(*ctx, pki.serverCert, pki.serverKey)) {
    throw std::runtime_error(e.message());
  }
  if (Error e = init.HTTPServer->Listen()) throw std::runtime_error(e.message());
  port = init.HTTPServer->Port();
  auto stopped = stopped_;
  asio::co_spawn(runtime::MainContext(), init.HTTPServer->ServeTLS(ctx),
                 [stopped](std::exception_ptr, Error) { *stopped = true; });
}

StreamServer::~StreamServer() {
  init.HTTPServer->Close();
  WaitFor([this] { return stopped_->load(); }, std::chrono::seconds(5));
  ackChan->close();
  // Let connection tasks that are still closing write their last lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

clients::device::ClientOptions StreamServer::Client(const std::filesystem::path& cert,
                                                    const std::filesystem::path& key) const {
  clients::device::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.certFile = cert.string();
  o.keyFile = key.string();
  o.caFile = pki.serverCA.string();
  o.serverName = "localhost";
  return o;
}

std::string VehicleMessage(const std::string& txid, const std::string& topic) {
  clients::device::EnvelopeFields f;
  f.vin = TestPKI::kVin;
  f.txid = txid;
  f.topic = topic;
  auto now = static_cast<uint32_t>(std::time(nullptr));
  auto payload = clients::device::SamplePayload(topic, TestPKI::kVin, now);
  return clients::device::BuildStreamEnvelope(f, payload.value);
}

}  // namespace lumatrace::testing
