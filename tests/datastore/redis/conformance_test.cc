// The Redis back-end against the contract of every back-end, with a real
// redis-server on loopback.
#include "redis_server_helper.h"
#include "support/backend_conformance.h"

namespace lumatrace::testing {
namespace {

class RedisPeer : public BackendPeer {
 public:
  RedisPeer() : subscriber_(server_.port()) {}
  std::string Name() const override { return "redis"; }
  std::string Section() const override {
    return R"("redis": {"addrs": [")" + server_.addr() + R"("], "publish_vin_topics": true})";
  }
  std::optional<bool> Delivered(const telemetry::Record& record, BackendHarness&) override {
    auto got = subscriber_.Next();
    return got && got->first == "tel_" + record.TxType + "_{" + record.Vin + "}";
  }
  std::shared_ptr<const telemetry::Record> Break(
      std::shared_ptr<const telemetry::Record> record) override {
    server_.Stop();
    return record;
  }
  std::string ErrorLine() const override { return "redis_err"; }

 private:
  RedisServer server_;
  Subscriber subscriber_;
};

INSTANTIATE_TEST_SUITE_P(Redis, BackendConformance,
                         ::testing::Values(PeerFactory{
                             "redis", [] { return std::make_unique<RedisPeer>(); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumatrace::testing
