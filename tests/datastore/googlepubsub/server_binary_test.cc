// The server binary with its Pub/Sub back-end, reaching the stand-in service
// through PUBSUB_EMULATOR_HOST, with a device over mutual TLS.
#include "support/server_binary.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <ctime>

#include "device/client.h"
#include "device/messages.h"
#include "fake_publisher.h"
#include "support/process.h"
#include "support/test_pki.h"

namespace lumatrace::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVin = TestPKI::kVin;

// The binary with its Pub/Sub back-end as the reliable source of "V",
// reaching the stand-in service through the emulator variable.
class PubsubServerBinary : public ServerBinary {
 public:
  explicit PubsubServerBinary(const FakePubsubServer& fake)
      : ServerBinary({{"V", boost::json::array{"pubsub"}}}) {
    config["namespace"] = "tel";
    config["pubsub"] = {{"gcp_project_id", "proj"}};
    config["reliable_ack_sources"] = {{"V", "pubsub"}};
    Start({"PUBSUB_EMULATOR_HOST=" + fake.address()});
  }
};

std::string vehicleMessage(const std::string& txid) {
  clients::device::EnvelopeFields f;
  f.vin = kVin;
  f.txid = txid;
  f.topic = std::string("V");  // GCC 12 warns falsely (-Wrestrict) on the literal assignment
  auto payload =
      clients::device::SamplePayload("V", kVin, static_cast<uint32_t>(std::time(nullptr)));
  return clients::device::BuildStreamEnvelope(f, payload.value);
}

// The txid acknowledged next, or "" when nothing came within `timeout`.
std::string nextAck(clients::device::SyncClient& c, std::chrono::milliseconds timeout) {
  auto frame = c.Receive(timeout);
  if (!frame.ok()) return "";
  auto reply = clients::device::DecodeReply(frame.value.data);
  if (!reply.ok() || reply.value.kind != clients::device::Reply::Kind::kAck) return "?";
  return reply.value.txid;
}

std::vector<std::string> publishedTxids(FakePublisher& service) {
  std::vector<std::string> out;
  for (const auto& request : service.Published()) {
    for (const auto& m : request.messages()) out.push_back(m.attributes().at("txid"));
  }
  return out;
}

TEST(PubsubServerBinary, ConfirmedRecordsAreAcknowledgedAndAnOutageIsRiddenOut) {
  FakePubsubServer fake;
  PubsubServerBinary server(fake);
  ASSERT_TRUE(server.WaitListening()) << server.Log();
  EXPECT_EQ(fake.service().Topics(), std::set<std::string>{"projects/proj/topics/tel_V"});

  clients::device::SyncClient c;
  ASSERT_FALSE(c.Connect(server.Vehicle()));
  ASSERT_FALSE(c.SendBinary(vehicleMessage("tx-first")));
  EXPECT_EQ(nextAck(c, 5s), "tx-first") << server.Log();
  EXPECT_EQ(publishedTxids(fake.service()), std::vector<std::string>{"tx-first"});

  // The service goes away: the record fails, is not acknowledged, and the
  // server goes on.
  fake.Stop();
  ASSERT_FALSE(c.SendBinary(vehicleMessage("tx-down")));
  EXPECT_TRUE(WaitFor([&] { return server.Log().find("\"pubsub_err\"") != std::string::npos; }, 5s))
      << server.Log();
  EXPECT_EQ(nextAck(c, 200ms), "");
  ASSERT_TRUE(server.process->Running());

  // It comes back on the same port: publishing resumes.
  fake.Start();
  std::string acked;
  for (int i = 0; i < 20 && acked.empty(); ++i) {
    ASSERT_FALSE(c.SendBinary(vehicleMessage(fmt::format("tx-back-{}", i))));
    acked = nextAck(c, 1s);
  }
  EXPECT_EQ(acked.rfind("tx-back-", 0), 0u) << server.Log();
  c.Close();
}

TEST(PubsubServerBinary, ATopicThatCannotBeCreatedStopsStartUp) {
  FakePubsubServer fake;
  fake.service().Fail("CreateTopic", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "denied"));
  PubsubServerBinary server(fake);
  auto status = server.process->WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << "the server started without its topic";
  EXPECT_NE(*status, 0);
  EXPECT_NE(server.Log().find("\"pubsub_topic_creation_error\""), std::string::npos)
      << server.Log();
  EXPECT_NE(server.Log().find("CreateTopic: PERMISSION_DENIED: denied"), std::string::npos);
}

}  // namespace
}  // namespace lumatrace::testing
