// The Pub/Sub back-end against the contract of every back-end, with the
// tests' stand-in for the Publisher service on loopback.
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include "fake_publisher.h"
#include "support/backend_conformance.h"

namespace lumatrace::testing {
namespace {

class PubsubPeer : public BackendPeer {
 public:
  // The row's client finds the service as the server's does: through the
  // environment.
  PubsubPeer() { ::setenv("PUBSUB_EMULATOR_HOST", server_.address().c_str(), 1); }
  ~PubsubPeer() override { ::unsetenv("PUBSUB_EMULATOR_HOST"); }
  std::string Name() const override { return "pubsub"; }
  std::string Section() const override { return R"("pubsub": {"gcp_project_id": "proj"})"; }
  std::optional<bool> Delivered(const telemetry::Record& record, BackendHarness&) override {
    for (const auto& request : server_.service().Published()) {
      if (request.topic() == "projects/proj/topics/tel_" + record.TxType) return true;
    }
    return false;
  }
  std::shared_ptr<const telemetry::Record> Break(
      std::shared_ptr<const telemetry::Record> record) override {
    server_.service().Fail("Publish", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
    return record;
  }
  std::string ErrorLine() const override { return "pubsub_err"; }

 private:
  FakePubsubServer server_;
};

INSTANTIATE_TEST_SUITE_P(Pubsub, BackendConformance,
                         ::testing::Values(PeerFactory{
                             "pubsub", [] { return std::make_unique<PubsubPeer>(); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumatrace::testing
