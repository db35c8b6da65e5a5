// One back-end built through its row of the back-end table from a
// configuration document, exactly as start-up builds it, together with what
// it hands its results to: a log capture, a stand-in error tracker, and an
// acknowledgement channel whose records are collected. Header-only, so that
// only the test binaries that use it link start-up's wiring.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/backends.h"
#include "messages/zelvar/zelvar.h"
#include "protos/vehicle_data.pb.h"
#include "reporting/reporter.h"
#include "support/ack_drain.h"
#include "support/log_capture.h"
#include "support/notice_server.h"
#include "support/test_notifier.h"
#include "telemetry/record.h"
#include "telemetry/serializer.h"

namespace lumatrace::testing {

class BackendHarness {
 public:
  explicit BackendHarness(std::vector<datastore::Backend> table = app::Backends())
      : table_(std::move(table)),
        acks_(std::make_shared<telemetry::AckChannel>(io_.get_executor(), 0)),
        drain_(*acks_) {
    notifier_ = NotifierFor(notices_);
    reporter_ = std::make_shared<reporting::Reporter>(notifier_);
  }

  ~BackendHarness() {
    acks_->close();
    io_.run_for(std::chrono::milliseconds(100));
    if (notifier_) notifier_->Close(std::chrono::milliseconds(500));
  }

  BackendHarness(const BackendHarness&) = delete;
  BackendHarness& operator=(const BackendHarness&) = delete;

  // Decodes `document` with the table's sections, builds the producers and
  // runs their set-up steps.
  Error Build(const std::string& document) {
    auto decoded = config::DecodeConfig(document, app::BackendSections(table_));
    if (!decoded.ok()) return decoded.err;
    config_ = decoded.value;
    app::Services services{log_.logger(), reporter_, nullptr, acks_};
    auto built = app::ConfigureProducers(*config_, services, false, table_);
    if (!built.ok()) return built.err;
    producers_ = std::move(built.value);
    return {};
  }

  // The producer of a dispatcher name; null when it was not built.
  std::shared_ptr<telemetry::Producer> Producer(const std::string& name) const {
    auto it = producers_.ByName.find(name);
    return it == producers_.ByName.end() ? nullptr : it->second;
  }
  const app::Producers& Producers() const { return producers_; }

  // Hands the record to the producer on the harness's loop, as a connection
  // does, and runs the loop until Produce has completed; false when it has
  // not within `limit`.
  bool Produce(telemetry::Producer& producer, std::shared_ptr<const telemetry::Record> record,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto done =
        boost::asio::co_spawn(io_, producer.Produce(std::move(record)), boost::asio::use_future);
    return runUntil(done, limit);
  }

  // Runs Close on the harness's loop; the error, or a timeout error when it
  // has not completed within `limit`.
  Error Close(telemetry::Producer& producer, std::chrono::steady_clock::time_point deadline,
              std::chrono::milliseconds limit) {
    auto done = boost::asio::co_spawn(io_, producer.Close(deadline), boost::asio::use_future);
    if (!runUntil(done, limit)) return Error("Close did not complete");
    return done.get();
  }

  std::vector<std::string> Acked() const { return drain_.Acked(); }

  // Every notice handed to the error tracker, once all have arrived: the
  // notifier is closed first.
  std::vector<RecordedRequest> Notices() {
    if (notifier_) notifier_->Close(std::chrono::seconds(5));
    return notices_.Requests();
  }

  LogCapture& Log() { return log_; }

  // A record as a device sends it: a vehicle-data payload of one signal,
  // decoded on arrival.
  static std::shared_ptr<const telemetry::Record> VehicleRecord(const std::string& txType,
                                                                const std::string& vin,
                                                                const std::string& txid) {
    ::telemetry::vehicle_data::Payload payload;
    auto* datum = payload.add_data();
    datum->set_key(::telemetry::vehicle_data::VehicleSpeed);
    datum->mutable_value()->set_double_value(42.5);
    payload.mutable_created_at()->set_seconds(1700000000);
    return Record(txType, vin, txid, payload.SerializeAsString());
  }

  // A record of any type and payload bytes.
  static std::shared_ptr<const telemetry::Record> Record(const std::string& txType,
                                                         const std::string& vin,
                                                         const std::string& txid,
                                                         const std::string& payload) {
    auto identity = std::make_shared<telemetry::RequestIdentity>();
    identity->DeviceID = vin;
    identity->SenderID = "vehicle_device." + vin;
    auto serializer = telemetry::NewBinarySerializer(
        identity, std::make_shared<telemetry::DispatchRules>(), logger::Logger::Discard());
    std::string envelope = messages::zelvar::FlatbuffersStreamToBytes(
        identity->SenderID, txType, txid, payload, 1700000000, "mid", "vehicle_device", vin, 0);
    return telemetry::NewRecord(serializer, envelope, "socket-1", false).value;
  }

 private:
  template <typename T>
  bool runUntil(std::future<T>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < end) {
      io_.run_for(std::chrono::milliseconds(5));
    }
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  std::vector<datastore::Backend> table_;
  boost::asio::io_context io_;
  std::shared_ptr<telemetry::AckChannel> acks_;
  AckDrain drain_;
  LogCapture log_{LogCapture::Layout::kJSON};
  NoticeServer notices_;
  std::shared_ptr<reporting::Notifier> notifier_;
  std::shared_ptr<reporting::Reporter> reporter_;
  std::shared_ptr<config::Config> config_;
  app::Producers producers_;
};

}  // namespace lumatrace::testing
