// An in-process vehicle-facing server for the end-to-end tests: a generated
// PKI in a temporary directory, the streaming server on a free loopback
// port with mutual TLS, a producer of the tests' own that records what it
// receives (and may confirm records on the acknowledgement channel), a
// metric collector that remembers every update, and the log captured as
// JSON lines.
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "device/client.h"
#include "metrics/metrics.h"
#include "server/http/server.h"
#include "server/streaming/server.h"
#include "support/certs.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_collector.h"
#include "support/server_binary.h"
#include "support/test_pki.h"
#include "telemetry/producer.h"
#include "telemetry/record.h"

namespace lumatrace::testing {

// The process-wide collector: the server's metrics register once per
// process, with the first collector they see.
RecordingCollector& Collector();

class TestProducer : public telemetry::Producer {
 public:
  // `ackChan` set: every record of a type in `reliableTypes` is confirmed on
  // it after `confirmDelay` (0: during Produce).
  TestProducer(std::shared_ptr<telemetry::AckChannel> ackChan = nullptr,
               std::vector<std::string> reliableTypes = {});

  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point) override {
    co_return Error();
  }
  boost::asio::awaitable<void> Produce(std::shared_ptr<const telemetry::Record> record) override;

  std::vector<std::shared_ptr<const telemetry::Record>> Records() const;
  std::vector<std::shared_ptr<const telemetry::Record>> RecordsOf(const std::string& type) const;
  // A record with this transaction id makes Produce fail with an exception,
  // standing in for a fault in a back-end.
  void FaultOn(std::string txid) { faultTxid_ = std::move(txid); }
  // Hold confirmations back until Release.
  void HoldConfirmations() { hold_ = true; }
  // Produce waits (asynchronously) until Unblock; Blocked counts waiters.
  void BlockProduce();
  void Unblock();
  int Blocked() const { return blocked_.load(); }
  void Release();

 private:
  // Hands a record of a confirmed type to the acknowledgement task, or keeps
  // it while confirmations are held.
  boost::asio::awaitable<void> confirm(std::shared_ptr<const telemetry::Record> record);

  std::shared_ptr<telemetry::AckChannel> ackChan_;
  std::vector<std::string> reliableTypes_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const telemetry::Record>> records_;
  std::vector<std::shared_ptr<const telemetry::Record>> held_;
  std::atomic<bool> hold_{false};
  std::atomic<bool> block_{false};
  std::atomic<int> blocked_{0};
  std::string faultTxid_;
};

struct StreamServerOptions {
  std::map<std::string, std::vector<std::string>> records = {{"V", {"test"}}, {"alerts", {"test"}}};
  std::map<std::string, std::string> reliableAckSources;
  std::optional<config::RateLimit> rateLimit;
  std::vector<std::string> reliableTypes;
  std::chrono::nanoseconds writeWait = server::streaming::kWriteWait;
};

class StreamServer {
 public:
  explicit StreamServer(StreamServerOptions options = {});
  ~StreamServer();

  clients::device::ClientOptions Client(const std::filesystem::path& cert,
                                        const std::filesystem::path& key) const;
  clients::device::ClientOptions Vehicle() const { return Client(pki.vehicleCert, pki.vehicleKey); }
  // The vehicle with a small receive buffer that never reads its replies: the
  // server's writes to it back up until a write cannot finish.
  clients::device::ClientOptions StalledVehicle() const {
    auto o = Vehicle();
    o.receiveBufferBytes = 4096;
    o.readReplies = false;
    return o;
  }

  TempDir dir;
  TestPKI pki;
  // The server's log, in the JSON layout.
  std::unique_ptr<LogCapture> log;
  std::shared_ptr<config::Config> config;
  std::shared_ptr<metrics::MetricCollector> collector;
  std::shared_ptr<telemetry::AckChannel> ackChan;
  std::shared_ptr<TestProducer> producer;
  std::shared_ptr<server::streaming::SocketRegistry> registry;
  server::streaming::InitResult init;
  uint16_t port = 0;

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
};

// A "V" envelope of the vehicle with the given txid and a sample payload.
std::string VehicleMessage(const std::string& txid, const std::string& topic = "V");

}  // namespace lumatrace::testing
