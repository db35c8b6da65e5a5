// The MQTT back-end against the contract of every back-end, with a real
// mosquitto on loopback.
#include "support/backend_conformance.h"
#include "support/mosquitto.h"

namespace lumatrace::testing {
namespace {

// Delivered() dereferences subscriber_, which is null if the broker failed to start and after
// Break(). It may run only while Problem() is empty and the broker has not been broken.
class MQTTPeer : public BackendPeer {
 public:
  MQTTPeer() {
    started_ = broker_.Start();
    if (started_) subscriber_ = std::make_unique<Subscriber>(broker_, "tel/#");
  }
  std::string Name() const override { return "mqtt"; }
  std::string Problem() const override { return started_ ? "" : broker_.log(); }
  std::string Section() const override {
    return R"("mqtt": {"broker": ")" + broker_.url() +
           R"(", "client_id": "conformance", "topic_base": "tel", "qos": 1,
                "publish_timeout_ms": 1000, "connect_retry_interval_ms": 200})";
  }
  std::optional<bool> Delivered(const telemetry::Record& record, BackendHarness&) override {
    // The wait ends on a message under any topic in tel/, so the second half checks that the speed
    // of this very vehicle arrived.
    return subscriber_->WaitFor(1) &&
           subscriber_->Last("tel/" + record.Vin + "/v/VehicleSpeed").has_value();
  }
  std::shared_ptr<const telemetry::Record> Break(
      std::shared_ptr<const telemetry::Record> record) override {
    // The subscriber goes first, while the broker it was built on still runs.
    subscriber_.reset();
    broker_.Stop();
    return record;
  }
  std::string ErrorLine() const override { return "mqtt_publish_error"; }

 private:
  // Declared before subscriber_, so it is destroyed after it.
  Mosquitto broker_;
  bool started_ = false;
  std::unique_ptr<Subscriber> subscriber_;
};

INSTANTIATE_TEST_SUITE_P(MQTT, BackendConformance,
                         ::testing::Values(PeerFactory{
                             "mqtt", [] { return std::make_unique<MQTTPeer>(); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumatrace::testing
