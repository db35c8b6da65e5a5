// What every back-end promises, as one suite: each back-end's test directory
// instantiates it with a peer that starts the back-end's real service (or
// its stand-in) on loopback and says how to break it.
//
//   INSTANTIATE_TEST_SUITE_P(Redis, BackendConformance,
//                            ::testing::Values(PeerFactory{"redis", makeRedisPeer}));
//
// The back-end is built through its row from a configuration document, with
// record types "V" (confirmed to the device, when the back-end can confirm)
// and "alerts" (never confirmed).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/backend_harness.h"

namespace lumatrace::testing {

class BackendPeer {
 public:
  virtual ~BackendPeer() = default;

  // The dispatcher name of the back-end's row.
  virtual std::string Name() const = 0;
  // Why the service could not be started; empty when it runs.
  virtual std::string Problem() const { return ""; }
  // The back-end's configuration section as members of the top-level
  // object, e.g. "\"redis\": {...}".
  virtual std::string Section() const = 0;
  // Whether it can confirm delivery to devices (reliable acknowledgement).
  virtual bool Confirms() const { return true; }
  // Whether the service holds the record; none when the peer cannot tell.
  virtual std::optional<bool> Delivered(const telemetry::Record&, BackendHarness&) {
    return std::nullopt;
  }
  // Makes what follows fail, and gives the record that then fails to be
  // delivered: by default `record` after the service was stopped.
  virtual std::shared_ptr<const telemetry::Record> Break(
      std::shared_ptr<const telemetry::Record> record) = 0;
  // The error line (and notice message) of a failed delivery.
  virtual std::string ErrorLine() const = 0;
  // Whether failures reach the error tracker as well as the log.
  virtual bool Reports() const { return true; }
  // The back-end table the back-end's row is in.
  virtual std::vector<datastore::Backend> Table() const { return app::Backends(); }
};

struct PeerFactory {
  std::string name;
  std::function<std::unique_ptr<BackendPeer>()> make;
};

inline void PrintTo(const PeerFactory& factory, std::ostream* os) { *os << factory.name; }

class BackendConformance : public ::testing::TestWithParam<PeerFactory> {
 protected:
  void SetUp() override {
    peer_ = GetParam().make();
    ASSERT_EQ(peer_->Problem(), "");
    const std::string name = peer_->Name();
    std::string document = R"({"namespace": "tel", "records": {"V": [")" + name +
                           R"("], "alerts": [")" + name + R"("]}, )";
    if (peer_->Confirms()) document += R"("reliable_ack_sources": {"V": ")" + name + R"("}, )";
    document += peer_->Section() + "}";
    harness_ = std::make_unique<BackendHarness>(peer_->Table());
    ASSERT_FALSE(harness_->Build(document)) << document;
    producer_ = harness_->Producer(name);
    ASSERT_NE(producer_, nullptr);
  }

  std::unique_ptr<BackendPeer> peer_;
  std::unique_ptr<BackendHarness> harness_;
  std::shared_ptr<telemetry::Producer> producer_;
};

// A confirmed record type is acknowledged once the service has it, and only
// that type; the other record goes through unacknowledged.
TEST_P(BackendConformance, OnlyAConfirmedRecordTypeIsAcknowledgedAndOnlyOnce) {
  auto confirmed = BackendHarness::VehicleRecord("V", "VINCONF0000000001", "tx-confirmed");
  auto plain = BackendHarness::VehicleRecord("alerts", "VINCONF0000000001", "tx-plain");
  ASSERT_TRUE(harness_->Produce(*producer_, confirmed));
  if (auto delivered = peer_->Delivered(*confirmed, *harness_)) {
    EXPECT_TRUE(*delivered) << "acknowledged before the service had it";
  }
  ASSERT_TRUE(harness_->Produce(*producer_, plain));
  EXPECT_EQ(harness_->Acked(), peer_->Confirms() ? std::vector<std::string>{"tx-confirmed"}
                                                 : std::vector<std::string>{});
  EXPECT_TRUE(harness_->Log().With(peer_->ErrorLine()).empty());
}

// A delivery the service did not confirm is never acknowledged; it is
// written as the back-end's error line and, for a network back-end, sent to
// the error tracker under the same name.
TEST_P(BackendConformance, AFailedDeliveryIsLoggedReportedAndNotAcknowledged) {
  auto record = peer_->Break(BackendHarness::VehicleRecord("V", "VINFAIL0000000001", "tx-failed"));
  ASSERT_TRUE(harness_->Produce(*producer_, record, std::chrono::seconds(20)));
  EXPECT_TRUE(harness_->Acked().empty());
  ASSERT_TRUE(harness_->Log().WaitFor(peer_->ErrorLine(), 1)) << harness_->Log().Text();
  auto notices = harness_->Notices();
  size_t named = 0;
  for (const auto& notice : notices) {
    if (notice.json.is_null()) continue;
    if (notice.json.at("errors").as_array().at(0).at("message").as_string() == peer_->ErrorLine()) {
      ++named;
    }
  }
  EXPECT_EQ(named, peer_->Reports() ? 1u : 0u) << notices.size() << " notices";
}

// Close delivers what is buffered and returns by its deadline.
TEST_P(BackendConformance, CloseFinishesByItsDeadline) {
  ASSERT_TRUE(harness_->Produce(
      *producer_, BackendHarness::VehicleRecord("V", "VINCLOSE000000001", "tx-before-close")));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(2);
  EXPECT_FALSE(harness_->Close(*producer_, deadline, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now(), deadline + std::chrono::seconds(1));
}

}  // namespace lumatrace::testing
