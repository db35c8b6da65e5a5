// The vehicle-facing server end to end in one process: real mutual TLS and
// WebSocket from the device client, the streaming server with a producer of
// the tests' own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "device/messages.h"
#include "messages/zelvar/zelvar.h"
#include "protos/vehicle_connectivity.pb.h"
#include "stream_fixture.h"

namespace lumatrace::testing {
namespace {

using clients::device::DecodeReply;
using clients::device::Reply;
using clients::device::SyncClient;
using std::chrono::milliseconds;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// receive the caller gets an empty Reply, so its own checks fail as well instead of the test
// stopping here.
Reply mustReply(SyncClient& c, milliseconds timeout = milliseconds(5000)) {
  auto frame = c.Receive(timeout);
  EXPECT_TRUE(frame.ok()) << frame.err.message();
  if (!frame.ok()) return {};
  auto reply = DecodeReply(frame.value.data);
  EXPECT_TRUE(reply.ok()) << reply.err.message();
  return reply.value;
}

// True only for a timeout. A closed connection gives false, so silence is not confused with a dead
// connection; a frame that does arrive is consumed.
bool noReplyWithin(SyncClient& c, milliseconds wait) {
  auto frame = c.Receive(wait);
  return !frame.ok() && frame.err.As<clients::device::ReceiveTimeout>() != nullptr;
}

// Makes up to four receives so that replies still queued ahead of the close are skipped. The wait
// applies to each receive, so 2000 ms can add up to 8 s.
bool closedWithin(SyncClient& c, milliseconds wait) {
  for (int i = 0; i < 4; ++i) {
    auto frame = c.Receive(wait);
    if (!frame.ok() && frame.err.As<clients::device::ConnectionClosed>()) return true;
  }
  return false;
}

TEST(StreamServer, VehicleRecordIsDispatchedAndAcknowledged) {
  StreamServer s;
  // The collector is shared by all tests in the process, so the test compares against a value read
  // beforehand.
  int64_t before = Collector().Value("record_total", {{"record_type", "V"}});
  SyncClient c;
  // Connect and the send calls return an error that tests true on failure, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(c.Connect(s.Vehicle())) << "connect";
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-1")));
  Reply r = mustReply(c);
  EXPECT_EQ(r.kind, Reply::Kind::kAck);
  EXPECT_EQ(r.txid, "tx-1");
  EXPECT_EQ(r.topic, "V");

  // No wait is needed here: the acknowledgement goes out only after the producer is done with the
  // record.
  auto got = s.producer->RecordsOf("V");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Vin, TestPKI::kVin);
  EXPECT_EQ(got[0]->Txid, "tx-1");
  // The client sent no X-TXID header, so the server chose the id; 36 is the length of a UUID in
  // text form.
  EXPECT_EQ(got[0]->SocketID.size(), 36u);
  EXPECT_EQ(Collector().Value("record_total", {{"record_type", "V"}}), before + 1);
  EXPECT_GE(Collector().Value("dispatch_total", {{"record_type", "V"}}), 1);
  c.Close();
}

TEST(StreamServer, RegistersItsMetricsWithNamesHelpAndLabels) {
  StreamServer s;
  {
    // One connection is opened and closed first, so that metrics registered only while serving a
    // device would be present too.
    SyncClient c;
    ASSERT_FALSE(c.Connect(s.Vehicle()));
    c.Close();
  }
  struct Want {
    std::string name, help;
    std::vector<std::string> labels;
  };
  const Want want[] = {
      {"reliable_ack", "The number of reliable acknowledgements.", {"record_type", "dispatcher"}},
      {"reliable_ack_miss",
       "The number of missing reliable acknowledgements.",
       {"record_type", "dispatcher"}},
      {"rate_limit_exceeded_total",
       "The number of times a client has been rate limited.",
       {"device_id", "txtype"}},
      {"record_too_big_total", "The number of times the record was too large.", {}},
      {"unknown_message_type_error_total",
       "The number of times the message type was not known.",
       {"msg_type"}},
      {"dispatch_total", "The number of records dispatched.", {"record_type"}},
      {"unexpected_record_err_total", "The number of unexpected records received.", {}},
      {"socket_err_total", "The number of socket errors.", {}},
      {"record_size_bytes_total", "The total number of record bytes processed.", {"record_type"}},
      {"record_total", "The number of records processed.", {"record_type"}},
      {"signal_count", "Total number of signals received per record type", {"record_type"}},
      {"vin_signal_count",
       "Total number of signals received per vin per record type",
       {"record_type", "vin"}},
  };
  auto registered = Collector().Registered();
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto it = registered.find(w.name);
    // ASSERT stops the test here, before a missing entry's end iterator is dereferenced below.
    ASSERT_NE(it, registered.end());
    EXPECT_EQ(it->second.Help, w.help);
    // Labels are compared as a sequence, so their order counts as well as their names.
    EXPECT_EQ(it->second.Labels, w.labels);
  }
}

TEST(StreamServer, RefusedMessagesGetTheErrorReply) {
  StreamServer s;
  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));

  // Another device's envelope on this vehicle's connection fails the sender
  // check; the device only learns the fixed text.
  clients::device::EnvelopeFields other;
  // The VIN differs from the one in the client certificate; everything else in the envelope is
  // well formed, so only the sender check can refuse it.
  other.vin = "OTHERVIN000000001";
  other.txid = "tx-other";
  other.topic = "V";
  ASSERT_FALSE(c.SendBinary(clients::device::BuildStreamEnvelope(
      other, clients::device::SampleVehicleData(other.vin, 1700000000))));
  Reply r = mustReply(c);
  EXPECT_EQ(r.kind, Reply::Kind::kError);
  EXPECT_EQ(r.txid, "tx-other");
  EXPECT_EQ(r.text, "incorrect message format");
  // The log line is waited for because it need not be written by the time the reply arrives. The
  // producer must stay empty: the refusal comes before dispatch.
  EXPECT_TRUE(s.log->WaitFor("unexpected_record"));
  EXPECT_TRUE(s.producer->Records().empty());
}

TEST(StreamServer, RecordSizeLimitAnswersAndKeepsTheConnection) {
  StreamServer s;
  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));
  int64_t tooBig = Collector().Value("record_too_big_total");

  // One byte over the limit of 1,000,000. The txid in the reply is empty because a message of this
  // size is refused without being decoded.
  ASSERT_FALSE(c.SendBinary(std::string(1'000'001, 'x')));
  Reply r = mustReply(c);
  EXPECT_EQ(r.kind, Reply::Kind::kError);
  EXPECT_EQ(r.txid, "");
  EXPECT_EQ(r.text, "incorrect message format");
  // Counted just after the reply is queued.
  EXPECT_TRUE(WaitFor([&] { return Collector().Value("record_too_big_total") == tooBig + 1; },
                      milliseconds(2000)));

  // Exactly at the limit the message is decoded (and refused as garbage,
  // not as too large).
  ASSERT_FALSE(c.SendBinary(std::string(1'000'000, 'x')));
  r = mustReply(c);
  EXPECT_EQ(r.kind, Reply::Kind::kError);
  // Still one above the starting value: the second message was refused for its content, not for
  // its size.
  EXPECT_EQ(Collector().Value("record_too_big_total"), tooBig + 1);

  // A valid message on the same connection shows that neither refusal closed it.
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-after")));
  EXPECT_EQ(mustReply(c).txid, "tx-after");
}

TEST(StreamServer, MessageBeyondTheReadBoundClosesTheConnection) {
  StreamServer s;
  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));
  // 5 << 20 is 5,242,880 bytes, more than five times the record limit. The result of the send is
  // not checked, because the server may close the connection while the client is still writing.
  c.SendBinary(std::string(5 << 20, 'x'));
  EXPECT_TRUE(closedWithin(c, milliseconds(2000)));
  EXPECT_TRUE(s.log->WaitFor("socket_disconnected"));
  // No such line means that the message ended the connection while being read and was not refused
  // as a record, unlike the 1,000,001 bytes of the test above.
  EXPECT_TRUE(s.log->With("unexpected_record").empty());
}

TEST(StreamServer, AckEnvelopeFromDeviceIsAcknowledgedNotDispatched) {
  StreamServer s;
  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));
  // The label is the numeric message type as text, so the counter and the log line below must both
  // say "5".
  int64_t before = Collector().Value("unknown_message_type_error_total", {{"msg_type", "5"}});
  ASSERT_FALSE(c.SendBinary(messages::zelvar::FlatbuffersStreamAckToBytes("tx-ack", "V", "m1")));
  Reply r = mustReply(c);
  EXPECT_EQ(r.kind, Reply::Kind::kAck);
  EXPECT_EQ(r.txid, "tx-ack");
  // The topic is empty here, while the acknowledgement of a dispatched record names its topic,
  // such as "V".
  EXPECT_EQ(r.topic, "");
  EXPECT_TRUE(s.producer->Records().empty());
  EXPECT_EQ(Collector().Value("unknown_message_type_error_total", {{"msg_type", "5"}}), before + 1);
  auto lines = s.log->With("unknown_message_type_error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].str("msg_type"), "5");
}

TEST(StreamServer, TextMessageEndsTheConnectionWithoutReply) {
  StreamServer s;
  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));
  ASSERT_FALSE(c.SendText("hello"));
  // A text frame costs the device its connection, whereas a malformed binary message leaves it
  // open.
  EXPECT_TRUE(closedWithin(c, milliseconds(2000)));
  EXPECT_TRUE(s.log->WaitFor("socket_disconnected"));
  EXPECT_TRUE(s.producer->Records().empty());
}

TEST(StreamServer, RateLimitDropsOnlyWhenEnabled) {
  {
    config::RateLimit limit;
    limit.Enabled = true;
    // Two messages per 400 ms: of the four sent in a burst, tx-0 and tx-1 are answered while tx-2
    // and tx-3 are dropped without any reply.
    limit.MessageLimit = 2;
    // The field takes a count of nanoseconds despite its name: 400 ms becomes 400,000,000.
    limit.MessageIntervalTimeSecond = std::chrono::nanoseconds(milliseconds(400)).count();
    StreamServerOptions o;
    o.rateLimit = limit;
    StreamServer s(o);
    SyncClient c;
    ASSERT_FALSE(c.Connect(s.Vehicle()));
    for (int i = 0; i < 4; ++i)
      ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-" + std::to_string(i))));
    EXPECT_EQ(mustReply(c).txid, "tx-0");
    EXPECT_EQ(mustReply(c).txid, "tx-1");
    EXPECT_TRUE(noReplyWithin(c, milliseconds(300)));
    // Together with the 300 ms of silence above this makes 500 ms, past the 400 ms interval, so
    // the next message is let through again.
    std::this_thread::sleep_for(milliseconds(200));
    // Commas in the transaction id give the log line its "txid" piece.
    ASSERT_FALSE(c.SendBinary(VehicleMessage(",,third,")));
    EXPECT_EQ(mustReply(c).txid, ",,third,");
    // One line covers the whole burst and carries the number dropped, 2. The producer holds the
    // other three records: tx-0, tx-1 and the third one sent after the pause.
    auto lines = s.log->With("rate_limit_exceeded");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].str("messages_rate_limited"), "2");
    EXPECT_EQ(s.producer->RecordsOf("V").size(), 3u);
  }
  {
    // Without a configured limit nothing is dropped: all 101 messages are answered and dispatched.
    // The counter still rises by exactly one, so going over the rate is counted even when it is
    // not enforced.
    StreamServer s;
    int64_t before = Collector().Value("rate_limit_exceeded_total",
                                       {{"device_id", TestPKI::kVin}, {"txtype", "V"}});
    SyncClient c;
    ASSERT_FALSE(c.Connect(s.Vehicle()));
    for (int i = 0; i < 101; ++i) {
      ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-" + std::to_string(i))));
      // ASSERT ends the loop at the first missing reply; otherwise each further round could wait
      // out its 5 s timeout.
      ASSERT_EQ(mustReply(c).txid, "tx-" + std::to_string(i));
    }
    EXPECT_EQ(Collector().Value("rate_limit_exceeded_total",
                                {{"device_id", TestPKI::kVin}, {"txtype", "V"}}),
              before + 1);
    EXPECT_EQ(s.producer->RecordsOf("V").size(), 101u);
  }
}

TEST(StreamServer, ConnectivityEventsCarryTheSocketIdAndInterface) {
  StreamServerOptions o;
  // Adds a rule next to the default "V" and "alerts" ones. Connectivity events are dispatched only
  // when their record type has a rule.
  o.records["connectivity"] = {"test"};
  StreamServer s(o);
  const std::string txid = "123e4567-e89b-12d3-a456-426614174000";
  auto opts = s.Vehicle();
  // The X-TXID value becomes the socket id of the connection, and the connectivity events use it
  // as their transaction id too.
  opts.headers = {{"X-TXID", txid}, {"X-Network-Interface", "wifi"}};
  {
    SyncClient c;
    ASSERT_FALSE(c.Connect(opts));
    ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-1")));
    EXPECT_EQ(mustReply(c).txid, "tx-1");
    c.Close();
  }
  // The second event is produced after the client has closed, so the count has to be waited for.
  ASSERT_TRUE(WaitFor([&] { return s.producer->RecordsOf("connectivity").size() == 2; },
                      milliseconds(3000)));
  auto events = s.producer->RecordsOf("connectivity");
  const ::telemetry::vehicle_connectivity::ConnectivityEvent expected[] = {
      ::telemetry::vehicle_connectivity::CONNECTED,
      ::telemetry::vehicle_connectivity::DISCONNECTED};
  // The index ties each event to its place in the producer's list, so CONNECTED must have come
  // before DISCONNECTED.
  for (size_t i = 0; i < 2; ++i) {
    ::telemetry::vehicle_connectivity::VehicleConnectivity ev;
    ASSERT_TRUE(ev.ParseFromString(events[i]->PayloadBytes));
    EXPECT_EQ(ev.connection_id(), txid);
    EXPECT_EQ(ev.status(), expected[i]);
    EXPECT_EQ(ev.network_interface(), "wifi");
    EXPECT_EQ(ev.vin(), TestPKI::kVin);
    EXPECT_EQ(events[i]->SocketID, txid);
    EXPECT_EQ(events[i]->Txid, txid);
  }
  EXPECT_EQ(s.producer->RecordsOf("V")[0]->SocketID, txid);
}

TEST(StreamServer, NoConnectivityRuleMeansNoEvents) {
  StreamServer s;
  {
    SyncClient c;
    ASSERT_FALSE(c.Connect(s.Vehicle()));
    c.Close();
  }
  // Lets the connection run to its end first; checking at once could pass simply because nothing
  // had happened yet.
  ASSERT_TRUE(s.log->WaitFor("socket_disconnected"));
  EXPECT_TRUE(s.producer->RecordsOf("connectivity").empty());
  // A check for no lines passes for any misspelt name, so this string has to follow the server's
  // spelling exactly.
  EXPECT_TRUE(s.log->With("connectivity_registeration_error").empty());
}

TEST(StreamServer, ReliableAckWaitsForConfirmationAndMissesAfterClose) {
  StreamServerOptions o;
  // Names the dispatcher whose confirmation a "V" record waits for. The next line makes the test
  // producer confirm that type; without it no acknowledgement would be sent.
  o.reliableAckSources = {{"V", "test"}};
  o.reliableTypes = {"V"};
  StreamServer s(o);
  auto acked = [] {
    return Collector().Value("reliable_ack", {{"record_type", "V"}, {"dispatcher", "test"}});
  };
  auto missed = [] {
    return Collector().Value("reliable_ack_miss", {{"record_type", "V"}, {"dispatcher", "test"}});
  };
  int64_t ackBefore = acked();
  int64_t missBefore = missed();

  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));
  // Must come before the send, or Produce would confirm the record at once.
  s.producer->HoldConfirmations();
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-reliable")));
  // The record has been sent but not confirmed, so silence shows that dispatch alone does not
  // trigger the acknowledgement.
  EXPECT_TRUE(noReplyWithin(c, milliseconds(300)));
  s.producer->Release();
  Reply r = mustReply(c);
  EXPECT_EQ(r.kind, Reply::Kind::kAck);
  EXPECT_EQ(r.txid, "tx-reliable");
  EXPECT_EQ(acked(), ackBefore + 1);

  s.producer->HoldConfirmations();
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-late")));
  // Two records: tx-reliable and tx-late. Closing before the second has reached the producer could
  // lose the message instead of leaving its confirmation outstanding.
  ASSERT_TRUE(WaitFor([&] { return s.producer->RecordsOf("V").size() == 2; }, milliseconds(3000)));
  c.Close();
  // The socket must have left the registry before Release. A confirmation that still found it
  // would not count as a miss.
  ASSERT_TRUE(WaitFor([&] { return s.registry->NumConnectedSockets() == 0; }, milliseconds(3000)));
  s.producer->Release();
  EXPECT_TRUE(WaitFor([&] { return missed() == missBefore + 1; }, milliseconds(3000)));
  // Unchanged since the first half: the late confirmation counts as a miss only, not as an
  // acknowledgement too.
  EXPECT_EQ(acked(), ackBefore + 1);
}

TEST(StreamServer, AFailedAcknowledgementTaskIsReportedAndStartedAgain) {
  StreamServerOptions o;
  o.reliableAckSources = {{"V", "test"}};
  o.reliableTypes = {"V"};
  StreamServer s(o);
  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));

  // The task dies while it handles the first confirmation.
  Collector().FailNextUpdate("reliable_ack");
  // The metric update throws while this confirmation is handled, so the reply to tx-lost is never
  // sent, as the silence below confirms.
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-lost")));
  ASSERT_TRUE(s.log->WaitFor("task_failed")) << "the fault was not reported";
  auto failed = s.log->With("task_failed");
  // A single report shows that the replacement task did not fail in turn; the injected fault hits
  // one update only.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].str("task"), "acknowledgements");
  EXPECT_EQ(failed[0].str("error"), "metric update failed: reliable_ack");
  EXPECT_TRUE(noReplyWithin(c, milliseconds(200)));

  // Later confirmations are answered by the task started in its place.
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-after")));
  Reply r = mustReply(c);
  EXPECT_EQ(r.kind, Reply::Kind::kAck);
  EXPECT_EQ(r.txid, "tx-after");
}

TEST(StreamServer, AFailedWriterIsReportedAndEndsItsConnection) {
  StreamServer s;
  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));
  // Keeps the record inside the producer, so the connection can be broken before there is a reply
  // to write.
  s.producer->BlockProduce();
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-orphan")));
  ASSERT_TRUE(WaitFor([&] { return s.producer->Blocked() == 1; }, milliseconds(3000)));
  // The device vanishes; writing its reply fails, and the writer dies while
  // it counts that failure.
  Collector().FailNextUpdate("socket_err_total");
  // Must come before Unblock. With the order reversed, the reply could be written while the device
  // was still there, and the armed fault would not be reached.
  c.Reset();
  s.producer->Unblock();

  ASSERT_TRUE(s.log->WaitFor("task_failed")) << "the fault was not reported";
  auto failed = s.log->With("task_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].str("task"), "socket_writer");
  // The connection does not linger behind a dead writer.
  EXPECT_TRUE(WaitFor([&] { return s.registry->NumConnectedSockets() == 0; }, milliseconds(3000)));
  EXPECT_TRUE(s.log->WaitFor("socket_disconnected"));
}

TEST(StreamServer, ShutdownAnswersTheMessageInHandBeforeGoingAway) {
  StreamServer s;
  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));
  s.producer->BlockProduce();
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-in-flight")));
  ASSERT_TRUE(WaitFor([&] { return s.producer->Blocked() == 1; }, milliseconds(3000)));
  // The call has to return while the record is still blocked, because Unblock is called from this
  // same thread further down.
  s.init.StreamServer->ShutdownConnections();
  // Nothing goes out while the record is with the back-end.
  EXPECT_TRUE(noReplyWithin(c, milliseconds(200)));
  s.producer->Unblock();

  // The order is the point: first the acknowledgement of the message in hand, then the close with
  // code 1001, which WebSocket defines as "going away".
  Reply r = mustReply(c);
  EXPECT_EQ(r.kind, Reply::Kind::kAck);
  EXPECT_EQ(r.txid, "tx-in-flight");
  auto closed = c.Receive(milliseconds(3000));
  ASSERT_FALSE(closed.ok());
  const auto* why = closed.err.As<clients::device::ConnectionClosed>();
  ASSERT_NE(why, nullptr) << closed.err.message();
  EXPECT_EQ(why->CloseCode, 1001);
  EXPECT_TRUE(WaitFor([&] { return s.registry->NumConnectedSockets() == 0; }, milliseconds(3000)));
}

// A device whose handshake was under way when the stop began registers after
// the others were told to close; it must be told too, not served until the
// grace period cuts it off.
TEST(StreamServer, AConnectionUpgradedAfterTheShutdownIsToldToGoAway) {
  StreamServer s;
  // No device is connected yet and the listener stays open, so the connect below still succeeds;
  // the close arrives only after the upgrade.
  s.init.StreamServer->ShutdownConnections();
  SyncClient c;
  ASSERT_FALSE(c.Connect(s.Vehicle()));
  auto closed = c.Receive(milliseconds(3000));
  ASSERT_FALSE(closed.ok()) << "a frame came instead of the close";
  const auto* why = closed.err.As<clients::device::ConnectionClosed>();
  ASSERT_NE(why, nullptr) << closed.err.message();
  EXPECT_EQ(why->CloseCode, 1001);
  EXPECT_TRUE(WaitFor([&] { return s.registry->NumConnectedSockets() == 0; }, milliseconds(3000)));
}

TEST(StreamServer, ARequestedSocketIdInUseIsNotTakenOver) {
  StreamServerOptions o;
  o.reliableAckSources = {{"V", "test"}};
  o.reliableTypes = {"V"};
  StreamServer s(o);
  const std::string txid = "123e4567-e89b-12d3-a456-426614174000";
  auto opts = s.Vehicle();
  opts.headers = {{"X-TXID", txid}};

  SyncClient first;
  ASSERT_FALSE(first.Connect(opts));
  // The first device must be registered before the second asks for the same id, or there would be
  // no clash and either could get it.
  ASSERT_TRUE(WaitFor([&] { return s.registry->NumConnectedSockets() == 1; }, milliseconds(2000)));
  auto owner = s.registry->GetSocket(txid);
  ASSERT_NE(owner, nullptr);
  {
    SyncClient second;
    ASSERT_FALSE(second.Connect(opts));
    ASSERT_TRUE(s.log->WaitFor("socket_id_reassigned"));
    // The line is written as the fresh id is chosen, before it is registered.
    EXPECT_TRUE(
        WaitFor([&] { return s.registry->NumConnectedSockets() == 2; }, milliseconds(2000)));
    // Compares the socket itself, not just the presence of an entry, so a takeover under the same
    // id would be noticed.
    EXPECT_EQ(s.registry->GetSocket(txid), owner);
    second.Close();
  }
  ASSERT_TRUE(WaitFor([&] { return s.registry->NumConnectedSockets() == 1; }, milliseconds(2000)));
  // The second connection has gone; its removal must have taken out only its own entry and not the
  // one under the id it had asked for.
  EXPECT_EQ(s.registry->GetSocket(txid), owner);
  // The first device still gets its own reliable acknowledgements.
  ASSERT_FALSE(first.SendBinary(VehicleMessage("tx-first")));
  EXPECT_EQ(mustReply(first).txid, "tx-first");
}

TEST(StreamServer, AFaultEndsOnlyItsConnectionAndStillDeregisters) {
  StreamServerOptions o;
  o.records["connectivity"] = {"test"};
  StreamServer s(o);
  // Set before any device connects, because Produce reads this plain string on the server's side
  // without taking a lock.
  s.producer->FaultOn("tx-fault");
  SyncClient healthy, faulty;
  ASSERT_FALSE(healthy.Connect(s.Vehicle()));
  ASSERT_FALSE(faulty.Connect(s.Vehicle()));
  ASSERT_TRUE(WaitFor([&] { return s.registry->NumConnectedSockets() == 2; }, milliseconds(2000)));

  // Produce throws for this record, and the exception ends the connection that sent it.
  ASSERT_FALSE(faulty.SendBinary(VehicleMessage("tx-fault")));
  EXPECT_TRUE(closedWithin(faulty, milliseconds(2000)));
  EXPECT_TRUE(WaitFor(
      [&] {
        for (auto& l : s.log->Lines()) {
          // The text stops before the port, which differs on each run. The second condition ties
          // the line to the exception thrown by the producer.
          if (l.msg().find("http: panic serving 127.0.0.1:") != std::string::npos &&
              l.msg().find("producer fault") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      milliseconds(3000)));
  EXPECT_TRUE(WaitFor([&] { return s.registry->NumConnectedSockets() == 1; }, milliseconds(2000)));
  EXPECT_TRUE(s.log->WaitFor("socket_disconnected"));
  // Two devices connected and only the faulty one has left, so exactly one DISCONNECTED event is
  // due. Zero would mean the fault skipped the deregistration; two would mean it took the healthy
  // device down as well.
  int disconnected = 0;
  for (auto& r : s.producer->RecordsOf("connectivity")) {
    ::telemetry::vehicle_connectivity::VehicleConnectivity ev;
    ev.ParseFromString(r->PayloadBytes);
    if (ev.status() == ::telemetry::vehicle_connectivity::DISCONNECTED) ++disconnected;
  }
  EXPECT_EQ(disconnected, 1);

  ASSERT_FALSE(healthy.SendBinary(VehicleMessage("tx-fine")));
  EXPECT_EQ(mustReply(healthy).txid, "tx-fine");
}

TEST(StreamServer, SocketDisconnectedCarriesByteTotals) {
  StreamServer s;
  {
    SyncClient c;
    ASSERT_FALSE(c.Connect(s.Vehicle()));
    for (const char* topic : {"V", "V", "alerts"}) {
      ASSERT_FALSE(c.SendBinary(VehicleMessage("tx", topic)));
      // Waiting for each reply makes sure that all three records were processed before the
      // connection closes and its totals are logged.
      mustReply(c);
    }
    c.Close();
  }
  ASSERT_TRUE(s.log->WaitFor("socket_disconnected"));
  // The expected totals are added up from the records the producer received, so they hold whatever
  // size the sample payloads have.
  int64_t v = 0, alerts = 0;
  for (auto& r : s.producer->RecordsOf("V")) v += static_cast<int64_t>(r->Length());
  for (auto& r : s.producer->RecordsOf("alerts")) alerts += static_cast<int64_t>(r->Length());
  auto line = s.log->With("socket_disconnected").at(0);
  EXPECT_EQ(line.str("V"), std::to_string(v));
  EXPECT_EQ(line.str("alerts"), std::to_string(alerts));
  EXPECT_EQ(line.str("total"), std::to_string(v + alerts));
  // The value is in whole seconds, so a connection shorter than one second shows 0.
  EXPECT_EQ(line.str("duration_sec"), "0");
  // The request ends after the socket.
  ASSERT_TRUE(s.log->WaitFor("request_end"));
  auto lines = s.log->Lines();
  size_t disconnected = 0, ended = 0;
  // Finds the position of each line in the log. This server has had one connection, so both belong
  // to the same request.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].msg() == "socket_disconnected") disconnected = i;
    if (lines[i].msg() == "request_end") ended = i;
  }
  EXPECT_LT(disconnected, ended);
  // The end line names the request as its start line did, though the
  // request's contents were given back once the connection was upgraded.
  auto start = s.log->With("request_start").at(0);
  auto end = lines[ended];
  for (const char* key : {"uuid", "method", "urlPath", "remote_ip"}) {
    SCOPED_TRACE(key);
    // Checked first, since two missing values would also compare equal.
    EXPECT_FALSE(start.str(key).empty());
    EXPECT_EQ(end.str(key), start.str(key));
  }
  EXPECT_EQ(end.str("method"), "GET");
}

TEST(StreamServer, HttpAnswersOfTheMutualTLSListener) {
  StreamServer s;
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  // Plain requests to other paths than /status are answered with 400. The last target is first
  // reduced to its simplest form, "//a/../status" to "/status", and the client is redirected there
  // instead of being served directly.
  const Case cases[] = {
      {"GET", "/status", {}, 200, "mtls ok"}, {"POST", "/status", {}, 200, "mtls ok"},
      {"GET", "/", {}, 400, "Bad Request"},   {"GET", "/some/other", {}, 400, "Bad Request"},
      {"GET", "//a/../status", {}, 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto opts = s.Vehicle();
    opts.headers = c.headers;
    auto res = SyncClient::Request(opts, c.method, c.target);
    ASSERT_TRUE(res.ok()) << res.err.message();
    EXPECT_EQ(res.value.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(res.value.Header("Location"), "/status");
    } else {
      EXPECT_EQ(res.value.body, c.body);
    }
    // The refusal also tells the client which WebSocket version the server speaks.
    if (c.status == 400 || c.status == 405) {
      EXPECT_EQ(res.value.Header("Sec-Websocket-Version"), "13");
    }
  }
  // Waits for five end lines, one for each case, so that the log checks below see the finished
  // requests.
  EXPECT_TRUE(s.log->WaitFor("request_end", std::size(cases)));
  EXPECT_TRUE(s.log->With("websocket_promotion_error").empty());
  auto start = s.log->With("request_start").at(0);
  EXPECT_EQ(start.str("urlPath"), "/status");
  EXPECT_EQ(start.str("uuid").size(), 36u);
  // Only the address part is fixed; the client's port is picked by the system.
  EXPECT_TRUE(start.str("remote_ip").starts_with("127.0.0.1:"));
}

TEST(StreamServer, HandshakeRefusesMissingAndUntrustedCertificates) {
  StreamServer s;
  auto noCert = s.Vehicle();
  // With both paths empty the device offers no certificate at all. The other case offers one that
  // the device CA does not vouch for.
  noCert.certFile.clear();
  noCert.keyFile.clear();
  auto untrusted = s.Client(s.pki.untrustedCert, s.pki.untrustedKey);
  for (const auto& opts : {noCert, untrusted}) {
    SyncClient c;
    EXPECT_TRUE(c.Connect(opts));
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        // Counts again from zero on each poll and needs exactly two lines, one for each refused
        // client.
        int n = 0;
        for (auto& l : s.log->Lines()) {
          if (l.msg().find("http: TLS handshake error from 127.0.0.1:") != std::string::npos) ++n;
        }
        return n == 2;
      },
      milliseconds(3000)));
  // Both clients were turned away during the TLS handshake, so no HTTP request was started and no
  // socket registered.
  EXPECT_TRUE(s.log->With("request_start").empty());
  EXPECT_EQ(s.registry->NumConnectedSockets(), 0);
}

TEST(StreamServer, RefusedIdentityIsClosedAfterTheUpgrade) {
  StreamServerOptions o;
  // With this rule on, a registered connection would produce a CONNECTED record, so the empty
  // producer at the end shows that none was announced.
  o.records["connectivity"] = {"test"};
  StreamServer s(o);
  SyncClient c;
  // The connect succeeds: the certificate passes the TLS check and the upgrade goes through. The
  // identity is refused only after that.
  ASSERT_FALSE(c.Connect(s.Client(s.pki.excludedCert, s.pki.excludedKey)));
  EXPECT_TRUE(closedWithin(c, milliseconds(2000)));
  ASSERT_TRUE(s.log->WaitFor("extract_sender_id_err"));
  auto line = s.log->With("extract_sender_id_err").at(0);
  EXPECT_EQ(line.str("error"),
            "create_identity issuer: Zelvar Energy Product Issuing CA, common_name: energy-1, "
            "err: excluded certificate");
  EXPECT_EQ(s.registry->NumConnectedSockets(), 0);
  EXPECT_TRUE(s.producer->Records().empty());
}

// A device that offers a saved session must still prove its certificate:
// the listener does not resume sessions, so the second connection is a full
// handshake with the same verified identity.
TEST(StreamServer, ReconnectWithSavedSessionIsAFullHandshake) {
  StreamServer s;
  // Uses OpenSSL directly, because the test must save a session from one connection and offer it
  // on the next.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, s.pki.vehicleCert.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, s.pki.vehicleKey.c_str(), SSL_FILETYPE_PEM), 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);

  SSL_SESSION* saved = nullptr;
  // Makes one request over a new connection, offering a session if given, and returns the raw
  // response. It returns "connect" if TCP fails and an empty string if the handshake fails; in
  // both cases *reused keeps its old value.
  auto statusOver = [&](SSL_SESSION* offer, bool* reused) -> std::string {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    // Reads give up after 5 s, so a server that stops answering fails the test instead of hanging
    // it.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect";
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Has to come before SSL_connect, since the session is offered in the client's first handshake
    // message.
    if (offer) SSL_set_session(ssl, offer);
    std::string out;
    if (SSL_connect(ssl) == 1) {
      // Connection: close makes the server end the stream after its answer, which in turn ends the
      // read loop.
      std::string req = "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      *reused = SSL_session_reused(ssl) == 1;
      // Taken after the response has been read, because in TLS 1.3 the tickets needed for
      // resumption arrive after the handshake. The call adds a reference that outlives ssl and is
      // released at the end of the test.
      if (!saved) saved = SSL_get1_session(ssl);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    return out;
  };
  bool reused = false;
  std::string first = statusOver(nullptr, &reused);
  EXPECT_NE(first.find("mtls ok"), std::string::npos);
  // With no session to offer, the second connection would be a full handshake in any case and
  // would prove nothing.
  ASSERT_NE(saved, nullptr);
  std::string second = statusOver(saved, &reused);
  EXPECT_NE(second.find("mtls ok"), std::string::npos);
  // False although a session was offered: the server ran the full handshake, and the certificate
  // was presented again.
  EXPECT_FALSE(reused);
  SSL_SESSION_free(saved);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace lumatrace::testing
