// Replies that pile up in a connection's queue all at once go out written
// together; the device must still get every one, whole and in order.
#include <gtest/gtest.h>

#include <string>

#include "clients/device/messages.h"
#include "stream_fixture.h"

namespace lumatrace::testing {
namespace {

using clients::device::DecodeReply;
using clients::device::Reply;
using clients::device::SyncClient;
using std::chrono::milliseconds;

TEST(ReplyBurst, ABurstOfQueuedRepliesArrivesCompleteAndInOrder) {
  StreamServerOptions o;
  o.reliableAckSources = {{"V", "test"}};
  o.reliableTypes = {"V"};
  StreamServer s(o);

  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));
  // Confirmations held back and then released together queue the replies
  // faster than one write at a time could drain them.
  s.producer->HoldConfirmations();
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-" + std::to_string(i))));
  }
  ASSERT_TRUE(
      WaitFor([&] { return s.producer->RecordsOf("V").size() == kMessages; }, milliseconds(5000)));
  s.producer->Release();

  for (int i = 0; i < kMessages; ++i) {
    auto frame = c.Receive(milliseconds(5000));
    ASSERT_TRUE(frame.ok()) << "reply " << i << ": " << frame.err.message();
    auto reply = DecodeReply(frame.value.data);
    ASSERT_TRUE(reply.ok()) << "reply " << i << ": " << reply.err.message();
    EXPECT_EQ(reply.value.kind, Reply::Kind::kAck);
    ASSERT_EQ(reply.value.txid, "tx-" + std::to_string(i));
  }
  auto extra = c.Receive(milliseconds(200));
  EXPECT_FALSE(extra.ok()) << "no reply beyond the ones sent";
  c.Close();
}

}  // namespace
}  // namespace lumatrace::testing
