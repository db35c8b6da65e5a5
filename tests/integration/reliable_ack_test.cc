// Acknowledgements that wait for a back-end's confirmation are answered by
// one task for all devices. No device may hold that task up, and a
// confirmation may only ever reach the connection whose record it confirms.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "device/messages.h"
#include "stream_fixture.h"

namespace lumatrace::testing {
namespace {

namespace asio = boost::asio;
using clients::device::DecodeReply;
using clients::device::Reply;
using clients::device::SyncClient;
using std::chrono::milliseconds;

StreamServerOptions reliableVehicleData() {
  StreamServerOptions o;
  o.reliableAckSources = {{"V", "test"}};
  o.reliableTypes = {"V"};
  return o;
}

// One device stops reading while it keeps sending records whose
// acknowledgements wait for confirmation; its replies fill its queue. A
// second device's confirmed record must still be answered at once, not when
// the first device's write deadline ends it.
TEST(ReliableAck, ADeviceThatStopsReadingHoldsBackNoOtherDevice) {
  StreamServerOptions o = reliableVehicleData();
  o.writeWait = std::chrono::seconds(4);
  StreamServer s(o);

  SyncClient a;
  ASSERT_FALSE(a.Connect(s.StalledVehicle()));
  std::atomic<bool> stop{false};
  // Joined however the test ends: the server's write deadline ends the first
  // device, which makes its sends fail.
  std::jthread sender([&] {
    for (int i = 0; i < 60000 && !stop; ++i) {
      if (a.SendBinary(VehicleMessage("tx-a-" + std::to_string(i)))) break;
    }
  });
  // The first device is held up once the server stops taking its records.
  size_t taken = 0;
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    const size_t now = s.producer->RecordsOf("V").size();
    held = now > 1000 && now == taken;
    taken = now;
  }
  if (!held) stop = true;
  ASSERT_TRUE(held) << taken << " records taken";
  ASSERT_FALSE(s.log->Has("socket_err")) << "the first device was ended before the check";

  SyncClient b;
  ASSERT_FALSE(b.Connect(s.Vehicle()));
  ASSERT_FALSE(b.SendBinary(VehicleMessage("tx-b")));
  auto frame = b.Receive(milliseconds(1500));
  ASSERT_TRUE(frame.ok()) << frame.err.message();
  auto reply = DecodeReply(frame.value.data);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value.kind, Reply::Kind::kAck);
  EXPECT_EQ(reply.value.txid, "tx-b");
  EXPECT_FALSE(s.log->Has("socket_err")) << "answered only once the first device was ended";
  EXPECT_FALSE(b.Close());

  stop = true;
  // The first device is ended by its write deadline; its sender then fails.
  EXPECT_TRUE(s.log->WaitFor("socket_err", 1, milliseconds(8000)));
}

// A device reconnects under its socket id while a confirmation of its old
// connection is still on its way. The new connection's serializer may be
// allocated where the old one was; the confirmation, whose record was made
// by the old connection, must not be answered on the new one.
TEST(ReliableAck, AConfirmationOfAnEndedConnectionNeverReachesItsSuccessor) {
  StreamServer s(reliableVehicleData());
  const std::string socketID = "123e4567-e89b-12d3-a456-426614174000";
  auto options = s.Vehicle();
  options.headers = {{"X-TXID", socketID}};
  auto missed = [] {
    return Collector().Value("reliable_ack_miss", {{"record_type", "V"}, {"dispatcher", "test"}});
  };
  const int64_t missBefore = missed();

  SyncClient first;
  ASSERT_FALSE(first.Connect(options));
  s.producer->HoldConfirmations();
  ASSERT_FALSE(first.SendBinary(VehicleMessage("tx-old")));
  ASSERT_TRUE(WaitFor([&] { return s.producer->RecordsOf("V").size() == 1; }, milliseconds(3000)));
  auto old = s.producer->RecordsOf("V")[0];
  first.Close();
  ASSERT_TRUE(WaitFor([&] { return s.registry->NumConnectedSockets() == 0; }, milliseconds(3000)));

  SyncClient second;
  ASSERT_FALSE(second.Connect(options));
  // The new connection's serializer, as its own record shows it (its
  // confirmation stays held).
  ASSERT_FALSE(second.SendBinary(VehicleMessage("tx-new")));
  ASSERT_TRUE(WaitFor([&] { return s.producer->RecordsOf("V").size() == 2; }, milliseconds(3000)));
  ASSERT_NE(s.registry->GetSocket(socketID), nullptr);
  // The old record as it arrives when the allocator gave the new connection
  // the old serializer's address.
  auto stale = std::make_shared<telemetry::Record>(*old);
  stale->Serializer = s.producer->RecordsOf("V")[1]->Serializer;

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await s.ackChan->async_send(boost::system::error_code{},
                                       std::shared_ptr<const telemetry::Record>(stale),
                                       asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  io.run_for(std::chrono::seconds(3));

  EXPECT_TRUE(WaitFor([&] { return missed() == missBefore + 1; }, milliseconds(3000)));
  auto frame = second.Receive(milliseconds(300));
  EXPECT_FALSE(frame.ok()) << "the new connection was answered for the old one's record";
  EXPECT_FALSE(second.Close());
}

}  // namespace
}  // namespace lumatrace::testing
