// The server binary under a low descriptor limit: it raises its soft limit
// to the hard one at start-up, and when descriptors do run out it keeps
// accepting once some are free again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "device/client.h"
#include "device/load.h"
#include "device/messages.h"
#include "stream_fixture.h"
#include "support/process.h"
#include "support/server_binary.h"

namespace lumatrace::testing {
namespace {

using std::chrono::milliseconds;

// The server binary started by prlimit with the given descriptor limits.
class LimitedServer : public ServerBinary {
 public:
  LimitedServer(rlim_t soft, rlim_t hard) : ServerBinary(boost::json::object{}) {
    Start({}, {"/usr/bin/prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
               "--"});
  }

  // Short waits: a connection the server cannot take must fail soon.
  clients::device::ClientOptions Vehicle() const {
    clients::device::ClientOptions o = ServerBinary::Vehicle();
    o.connectTimeout = milliseconds(2000);
    o.handshakeTimeout = milliseconds(2000);
    return o;
  }
};

// Idle connections opened together and held for a second: how many the
// server took at once.
clients::device::LoadReport holdIdle(const clients::device::ClientOptions& client, int64_t count) {
  clients::device::LoadOptions lo;
  lo.client = client;
  lo.vin = TestPKI::kVin;
  lo.records = {{"V", "p"}};
  lo.connections = count;
  lo.idle = true;
  lo.duration = std::chrono::seconds(1);
  lo.connectRate = 2000;
  lo.threads = 2;
  lo.drainTimeout = milliseconds(500);
  auto res = clients::device::RunLoad(lo);
  EXPECT_TRUE(res.ok()) << res.err.message();
  return res.value;
}

// This process holds the client ends of the connections: its own soft limit
// must leave room for them.
rlim_t hardLimitWithRoomFor(rlim_t needed) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < needed && own.rlim_max >= needed) {
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
  }
  return own.rlim_max;
}

constexpr rlim_t kLowSoftLimit = 128;
constexpr int64_t kConnections = 300;

TEST(ServerFileLimit, SoftLimitIsRaisedToTheHardLimitAndLogged) {
  const rlim_t hard = hardLimitWithRoomFor(2 * kConnections + 64);
  if (hard == RLIM_INFINITY || hard < 2 * kConnections + 64) {
    GTEST_SKIP() << "the hard descriptor limit (" << hard << ") leaves no room for the test";
  }
  LimitedServer server(kLowSoftLimit, hard);
  ASSERT_TRUE(server.WaitListening()) << server.Log();

  auto line = server.LogLine("file_descriptor_limit");
  ASSERT_TRUE(line.has_value()) << server.Log();
  EXPECT_EQ(line->at("previous_soft_limit").to_number<uint64_t>(), kLowSoftLimit);
  EXPECT_EQ(line->at("soft_limit").to_number<uint64_t>(), hard);
  EXPECT_EQ(line->at("hard_limit").to_number<uint64_t>(), hard);

  // More connections at once than the old soft limit has descriptors.
  auto report = holdIdle(server.Vehicle(), kConnections);
  EXPECT_EQ(report.established, kConnections) << report.firstError;
  EXPECT_EQ(report.failed, 0) << report.firstError;
  EXPECT_EQ(server.Log().find("http: Accept error"), std::string::npos);
  EXPECT_TRUE(server.process->Running());
}

TEST(ServerFileLimit, RunningOutOfDescriptorsBacksOffAndRecovers) {
  const rlim_t hard = hardLimitWithRoomFor(2 * kConnections + 64);
  if (hard < 2 * kConnections + 64) {
    GTEST_SKIP() << "the hard descriptor limit (" << hard << ") leaves no room for the test";
  }
  // UBSan checks a virtual call's target by probing memory through a pipe;
  // with every descriptor taken that pipe cannot be made, and the check
  // reports an invalid vptr that is not there (its suppressions do not
  // apply, and the sanitizer build does not recover). The release build
  // runs this case.
  if (std::getenv("UBSAN_OPTIONS") != nullptr) {
    GTEST_SKIP() << "UBSan's vptr probe needs a free descriptor";
  }
  // The hard limit is the low one too: nothing to raise.
  LimitedServer server(kLowSoftLimit, kLowSoftLimit);
  ASSERT_TRUE(server.WaitListening()) << server.Log();
  auto line = server.LogLine("file_descriptor_limit");
  ASSERT_TRUE(line.has_value()) << server.Log();
  EXPECT_EQ(line->at("soft_limit").to_number<uint64_t>(), kLowSoftLimit);

  auto client = server.Vehicle();
  client.handshakeTimeout = milliseconds(1500);
  auto report = holdIdle(client, kConnections);
  // Fewer than all fit, but the server took what it could.
  EXPECT_GT(report.established, 0);
  EXPECT_LT(report.established, kConnections);
  EXPECT_NE(server.Log().find("http: Accept error: "), std::string::npos) << server.Log();

  // Once those connections are gone the server serves again.
  ASSERT_TRUE(server.process->Running()) << server.Log();
  clients::device::SyncClient c;
  Error connected;
  const bool served = WaitFor(
      [&] {
        connected = c.Connect(server.Vehicle());
        return !connected;
      },
      milliseconds(10000));
  ASSERT_TRUE(served) << connected.message();
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-after")));
  auto frame = c.Receive(milliseconds(5000));
  ASSERT_TRUE(frame.ok()) << frame.err.message();
  auto reply = clients::device::DecodeReply(frame.value.data);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value.txid, "tx-after");
  c.Close();
}

}  // namespace
}  // namespace lumatrace::testing
