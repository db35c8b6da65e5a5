// The logging back-end against the contract of every back-end. It confirms
// nothing to devices, and its only output is the log, so a record it cannot
// write is an error line and no notice.
#include "support/backend_conformance.h"

namespace lumatrace::testing {
namespace {

class LoggingPeer : public BackendPeer {
 public:
  std::string Name() const override { return "logger"; }
  std::string Section() const override { return R"("logger": {"verbose": false})"; }
  bool Confirms() const override { return false; }
  std::optional<bool> Delivered(const telemetry::Record& record, BackendHarness& harness) override {
    for (const auto& line : harness.Log().With("record_payload")) {
      if (line.str("vin") == record.Vin) return true;
    }
    return false;
  }
  // A record without a decoded message of a known kind.
  std::shared_ptr<const telemetry::Record> Break(
      std::shared_ptr<const telemetry::Record> record) override {
    return BackendHarness::Record("diagnostics", record->Vin, record->Txid, "opaque bytes");
  }
  std::string ErrorLine() const override { return "record_logging_error"; }
  bool Reports() const override { return false; }
};

INSTANTIATE_TEST_SUITE_P(Logging, BackendConformance,
                         ::testing::Values(PeerFactory{
                             "logger", [] { return std::make_unique<LoggingPeer>(); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumatrace::testing
