/*
 * Runs a streaming server inside the test process and supplies the producer it dispatches to. The
 * server's constructor starts the shared main context, redirects the log, builds config, producer
 * and dispatch rules, then listens and spawns the serve loop. A dispatched record enters Produce,
 * which may throw, wait or store it, and then confirm, which sends it on the acknowledgement
 * channel that the server was given too. The collector and the main context outlive each server,
 * so counter values carry over from one test to the next.
 */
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

#include "common/runtime.h"
#include "device/messages.h"
#include "logger/logger.h"
#include "stream_fixture.h"

namespace lumatrace::testing {
namespace asio = boost::asio;

namespace {

// The main context runs for the whole test program on a thread of its own:
// the accept loops and the acknowledgement tasks live there.
void startMainContext() {
  static std::once_flag once;
  // Each fixture calls this, but only the first call starts the thread.
  std::call_once(once, [] {
    // Without the guard run() would return once the context had no work left, and tasks spawned by
    // later fixtures would not run.
    static auto guard = asio::make_work_guard(runtime::MainContext());
    std::thread([] { runtime::MainContext().run(); }).detach();
  });
}

}  // namespace

RecordingCollector& Collector() {
  // Never freed, so references stay valid even at exit, when the detached context thread may still
  // be running.
  static auto* c = new RecordingCollector();
  return *c;
}

TestProducer::TestProducer(std::shared_ptr<telemetry::AckChannel> ackChan,
                           std::vector<std::string> reliableTypes)
    : ackChan_(std::move(ackChan)), reliableTypes_(std::move(reliableTypes)) {}

asio::awaitable<void> TestProducer::confirm(std::shared_ptr<const telemetry::Record> record) {
  if (!ackChan_) co_return;
  // With the default empty list nothing is confirmed; the record has been stored by Produce all
  // the same.
  if (std::find(reliableTypes_.begin(), reliableTypes_.end(), record->TxType) ==
      reliableTypes_.end()) {
    co_return;
  }
  // Holding does not suspend the caller: Produce finishes normally and the record waits in held_
  // for Release.
  if (hold_) {
    std::lock_guard lock(mu_);
    held_.push_back(record);
    co_return;
  }
  // as_tuple turns a send on a closed channel into a result that is dropped here, where a plain
  // use_awaitable would throw out of Produce.
  co_await ackChan_->async_send(boost::system::error_code{}, record,
                                asio::as_tuple(asio::use_awaitable));
}

void TestProducer::BlockProduce() { block_ = true; }
void TestProducer::Unblock() { block_ = false; }

asio::awaitable<void> TestProducer::Produce(std::shared_ptr<const telemetry::Record> record) {
  // Thrown before the record is stored, so a faulted record does not show up in Records().
  if (!faultTxid_.empty() && record->Txid == faultTxid_) throw std::runtime_error("producer fault");
  if (block_) {
    ++blocked_;
    // Bounded: a test that forgets to unblock fails by its own timeouts.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls every 10 ms for up to 500 rounds, about 5 s, then carries on as if unblocked.
    for (int i = 0; i < 500 && block_; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --blocked_;
  }
  {
    // The lock ends with this block, so it is not held across the co_await below. Storing first
    // means a confirmed record can already be found in Records().
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  co_await confirm(record);
}

std::vector<std::shared_ptr<const telemetry::Record>> TestProducer::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::shared_ptr<const telemetry::Record>> TestProducer::RecordsOf(
    const std::string& type) const {
  std::vector<std::shared_ptr<const telemetry::Record>> out;
  // Filters the copy that Records() returns, so mu_ is free during the loop.
  for (auto& r : Records()) {
    if (r->TxType == type) out.push_back(r);
  }
  return out;
}

void TestProducer::Release() {
  // Cleared before the swap, so records arriving from now on are confirmed directly.
  hold_ = false;
  std::vector<std::shared_ptr<const telemetry::Record>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  // The task gets its own copies of the channel pointer and the batch, so it does not depend on
  // this producer staying alive. Release returns before the sends are done.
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

StreamServer::StreamServer(StreamServerOptions options)
    : pki(dir.path()), stopped_(std::make_shared<std::atomic<bool>>(false)) {
  startMainContext();
  log = std::make_unique<LogCapture>(LogCapture::Layout::kJSON);
  const auto& logger = log->logger();
  logger::textlog::SetOutput(logger);

  config = std::make_shared<config::Config>();
  config->Host = "127.0.0.1";
  // Port 0 lets the system pick a free port, which is read back after Listen.
  config->Port = 0;
  config->Records = options.records;
  config->ReliableAckSources = options.reliableAckSources;
  config->RateLimit = options.rateLimit;
  // The empty deleter keeps the shared_ptr from destroying the process-wide collector.
  collector =
      std::shared_ptr<metrics::MetricCollector>(&Collector(), [](metrics::MetricCollector*) {});
  ackChan = std::make_shared<telemetry::AckChannel>(runtime::MainContext(), 0);

  producer = std::make_shared<TestProducer>(ackChan, options.reliableTypes);
  auto rules = std::make_shared<telemetry::DispatchRules>();
  for (const auto& [type, names] : options.records) {
    // One entry per dispatcher name, all the same producer: two names for "V" would list it twice.
    for (size_t i = 0; i < names.size(); ++i) (*rules)[type].push_back(producer);
  }
  registry = std::make_shared<server::streaming::SocketRegistry>();
  auto handler = std::make_shared<server::middleware::RequestReporter>();
  init = server::streaming::InitServer(
             *config, rules, {logger, collector, handler, registry, ackChan, options.writeWait})
             .value;

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // verify_peer alone would let in a client that sends no certificate; the second flag refuses it.
  ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  ctx->load_verify_file(pki.deviceCA.string());
  if (Error e = server::http::PrepareServerContext(*ctx, pki.serverCert, pki.serverKey)) {
    throw std::runtime_error(e.message());
  }
  if (Error e = init.HTTPServer->Listen()) throw std::runtime_error(e.message());
  port = init.HTTPServer->Port();
  // The completion handler shares ownership of the flag, so it can still run after the fixture is
  // gone.
  auto stopped = stopped_;
  asio::co_spawn(runtime::MainContext(), init.HTTPServer->ServeTLS(ctx),
                 [stopped](std::exception_ptr, Error) { *stopped = true; });
}

StreamServer::~StreamServer() {
  // The serve loop is stopped first, with up to 5 s to finish, and only then is the
  // acknowledgement channel closed.
  init.HTTPServer->Close();
  WaitFor([this] { return stopped_->load(); }, std::chrono::seconds(5));
  ackChan->close();
  // Let connection tasks that are still closing write their last lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

clients::device::ClientOptions StreamServer::Client(const std::filesystem::path& cert,
                                                    const std::filesystem::path& key) const {
  return LoopbackDevice(port, pki, cert, key);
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
