// Replies that pile up in a connection's queue all at once go out written
// together; the device must still get every one, whole and in order. A
// device that stops reading them is closed at the write deadline; one that
// reads slowly is not.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "device/messages.h"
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

TEST(ReplyBurst, ADeviceThatStopsReadingIsClosedAtTheWriteDeadline) {
  StreamServerOptions o;
  o.writeWait = milliseconds(300);
  StreamServer s(o);

  SyncClient c;
  ASSERT_FALSE(c.Connect(s.StalledVehicle()));
  // Replies back up in the device's small receive buffer and then in the
  // server's send buffer, until a write of them cannot finish. Sending stops
  // once the server has given up on the socket (its close makes a send
  // fail, or its log says so).
  int sent = 0;
  for (; sent < 60000; ++sent) {
    if (c.SendBinary(VehicleMessage("tx-" + std::to_string(sent)))) break;
    if (sent % 500 == 499 && s.log->Has("socket_err")) break;
  }
  EXPECT_TRUE(s.log->WaitFor("socket_err", 1, milliseconds(5000))) << sent << " messages sent";
  EXPECT_TRUE(s.log->WaitFor("socket_disconnected", 1, milliseconds(5000)));
  c.Reset();
}

TEST(ReplyBurst, ADeviceThatReadsSlowlyKeepsItsConnectionPastTheWriteDeadline) {
  StreamServerOptions o;
  o.writeWait = milliseconds(200);
  StreamServer s(o);

  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));
  // Each reply is written at once; the pauses add up to several deadlines,
  // which only a write still unfinished when its deadline comes may count.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-" + std::to_string(i))));
    std::this_thread::sleep_for(milliseconds(70));
    auto frame = c.Receive(milliseconds(5000));
    ASSERT_TRUE(frame.ok()) << "reply " << i << ": " << frame.err.message();
    auto reply = DecodeReply(frame.value.data);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value.txid, "tx-" + std::to_string(i));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(700));
  EXPECT_TRUE(c.IsOpen());
  EXPECT_FALSE(s.log->Has("socket_err"));
  EXPECT_FALSE(c.Close());
}

// The close frame is a write like any other: a device that never answers
// it (it reads nothing) is closed when the configured write wait is over.
TEST(ReplyBurst, ADeviceThatNeverAnswersTheCloseIsClosedAtTheWriteDeadline) {
  StreamServerOptions o;
  o.writeWait = milliseconds(300);
  StreamServer s(o);

  auto options = s.Vehicle();
  options.readReplies = false;
  SyncClient c;
  ASSERT_FALSE(c.Connect(options));
  ASSERT_TRUE(WaitFor([&] { return s.registry->NumConnectedSockets() == 1; }, milliseconds(3000)));
  const auto start = std::chrono::steady_clock::now();
  s.init.StreamServer->ShutdownConnections();
  ASSERT_TRUE(s.log->WaitFor("socket_disconnected", 1, milliseconds(8000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
  c.Reset();
}

}  // namespace
}  // namespace lumatrace::testing
