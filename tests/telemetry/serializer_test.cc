// What the serializer builds from a message before any record type's own
// steps: the envelope's fields and the connection's identity, the
// refusals, the acknowledgement, and the dispatch to the record type's
// producers.
#include "telemetry/serializer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "messages/stream_message.h"
#include "messages/zelvar/zelvar.h"
#include "protos/vehicle_data.pb.h"
#include "support/log_capture.h"
#include "telemetry/record_fixture.h"

namespace lumatrace::telemetry {
namespace {

namespace vd = ::telemetry::vehicle_data;
namespace zelvar = messages::zelvar;
using lumatrace::testing::LogCapture;

using SerializerTest = RecordFixture;

TEST_F(SerializerTest, DecodedRecordCarriesTheConnectionIdentityAndAFreshDeliveryTime) {
  Envelope env;
  env.topic = "telemetry_other";
  env.payload = "opaque payload";
  // The clock is read on both sides of the call, so the receive and delivery times can be checked
  // as a range without faking the clock.
  const int64_t before = nowMillis();
  auto r = Make(env.Bytes());
  const int64_t after = nowMillis();
  ASSERT_TRUE(r.ok()) << r.err.message();
  const Record& rec = *r.value;
  EXPECT_EQ(rec.TxType, "telemetry_other");
  EXPECT_EQ(rec.Txid, "tx-1");
  // The vin comes from the connection's identity; the envelope names MESSAGE-DEVICE, which
  // survives only in the raw bytes checked below.
  EXPECT_EQ(rec.Vin, kDeviceID);
  EXPECT_EQ(rec.SocketID, "socket-1");
  EXPECT_EQ(rec.DeviceClientVersion, "client/1.2.3");
  EXPECT_EQ(rec.Payload(), "opaque payload");
  EXPECT_GE(rec.ReceivedTimestamp, before);
  EXPECT_LE(rec.ReceivedTimestamp, after);
  EXPECT_EQ(rec.Timestamp, 0);
  EXPECT_EQ(rec.Version, 0);
  EXPECT_EQ(rec.GetProtoMessage(), nullptr);

  ASSERT_TRUE(rec.RawBytes.has_value());
  EXPECT_EQ(rec.LengthRawBytes(), rec.RawBytes->size());
  EXPECT_EQ(rec.Encode().value, *rec.RawBytes);
  // The raw bytes are themselves a readable stream envelope. Each field must match what was sent
  // except the delivery time, which went in as 5 and has to come out between before and after.
  auto back = messages::StreamMessageFromBytes(*rec.RawBytes);
  ASSERT_TRUE(back.ok()) << back.err.message();
  const messages::StreamMessage& s = back.value;
  EXPECT_EQ(s.SenderID, env.sender);
  EXPECT_EQ(s.MessageTopic, env.topic);
  EXPECT_EQ(s.TXID, env.txid);
  EXPECT_EQ(s.Payload, env.payload);
  EXPECT_EQ(s.CreatedAt, env.createdAt);
  EXPECT_EQ(s.EnvMessageID, env.messageID);
  EXPECT_EQ(s.DeviceType, env.deviceType);
  EXPECT_EQ(s.DeviceID, env.deviceID);
  EXPECT_GE(s.DeliveredAtEpochMs, static_cast<uint64_t>(before));
  EXPECT_LE(s.DeliveredAtEpochMs, static_cast<uint64_t>(after));
}

std::string envelopeWithoutMember(const std::string& txid) {
  zelvar::Builder b;
  // FlatBuffers does not allow a string to be created while a table is open, so the txid is
  // written before the envelope is started and only its offset is added.
  auto tx = zelvar::CreateByteString(b, txid);
  auto start = zelvar::FlatbuffersEnvelopeStart(b);
  zelvar::FlatbuffersEnvelopeAddTxid(b, tx);
  b.Finish(zelvar::FlatbuffersEnvelopeEnd(b, start));
  // Copies by length because the buffer contains zero bytes, and the copy is needed because the
  // builder frees its memory on return.
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

TEST_F(SerializerTest, BuffersThatAreNotStreamsAreUnknownMessageTypes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string txid;
    uint8_t type;
  };
  // An acknowledgement is a sound envelope of another type, so its txid and type number are
  // reported. Without a member the txid is reported as empty although the buffer holds tx-6. Empty
  // input counts as unknown too, not as malformed.
  const std::vector<Case> cases = {
      {"acknowledgement", zelvar::FlatbuffersStreamAckToBytes("tx-5", "V", ""), "tx-5", 5},
      {"no member", envelopeWithoutMember("tx-6"), "", 0},
      {"empty", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Make(c.bytes);
    const auto* unknown = r.err.As<UnknownMessageType>();
    ASSERT_NE(unknown, nullptr) << r.err.message();
    EXPECT_EQ(unknown->Txid, c.txid);
    EXPECT_EQ(unknown->GuessedType, c.type);
    EXPECT_EQ(unknown->Bytes, c.bytes);
    // For the acknowledgement this reads "Unknown message Type for tx-5 - 5". With an empty txid
    // two spaces stand together before the dash.
    EXPECT_EQ(r.err.message(),
              "Unknown message Type for " + c.txid + " - " + std::to_string(c.type));
    EXPECT_EQ(r.value->Txid, c.txid);
    EXPECT_EQ(r.value->TxType, "");
    EXPECT_EQ(r.value->Raw(), c.bytes);
  }
}

TEST_F(SerializerTest, MalformedBuffersAreDecodingFaults) {
  const std::string valid = Envelope{}.Bytes();
  // The first two are shorter than the four-byte offset a FlatBuffers buffer begins with, the
  // third has an offset pointing far past its end, and the last is a real envelope cut in half.
  const std::vector<std::string> cases = {
      std::string("\x01\x02", 2),
      std::string("\xff\xff\xff", 3),
      std::string("\xff\xff\xff\x7f", 4),
      valid.substr(0, valid.size() / 2),
  };
  for (const auto& bytes : cases) {
    auto r = Make(bytes);
    // rfind with position 0 tests for a prefix; the rest of the text depends on the fault and is
    // left open.
    EXPECT_EQ(r.err.message().rfind("panic while deserializing binary ostrel stream: ", 0), 0u)
        << r.err.message();
    // The two refusals must stay distinguishable by error type, since only the unknown type
    // carries a txid and a guessed type.
    EXPECT_EQ(r.err.As<UnknownMessageType>(), nullptr);
    ASSERT_NE(r.value, nullptr);
    EXPECT_EQ(r.value->Raw(), bytes);
  }
}

TEST_F(SerializerTest, SenderMustBeTheConnectionsSenderOrDeviceID) {
  // The sender may be the full form with the device type in front or the bare device id.
  for (const std::string sender : {kSenderID, kDeviceID}) {
    Envelope env;
    env.sender = sender;
    env.topic = "other";
    EXPECT_TRUE(Make(env.Bytes()).ok()) << sender;
  }

  LogCapture log(LogCapture::Layout::kJSON);
  Envelope env;
  env.sender = "vehicle_device.SOMEONE_ELSE";
  vd::Payload p;
  // A vin that would be replaced if decoding took place, so an unchanged payload shows that the
  // mismatch stopped the record first.
  p.set_vin("SOMEONE_ELSE");
  env.payload = p.SerializeAsString();
  auto r = NewRecord(Serializer({}, log.logger()), env.Bytes(), "socket-1", false);
  EXPECT_EQ(r.err.message(),
            std::string("message SenderID: vehicle_device.SOMEONE_ELSE do not match vehicleID: ") +
                kSenderID);
  // The record is filled but not decoded.
  EXPECT_EQ(r.value->Txid, "tx-1");
  EXPECT_EQ(r.value->TxType, "V");
  EXPECT_EQ(r.value->Payload(), env.payload);
  EXPECT_EQ(r.value->GetProtoMessage(), nullptr);

  auto lines = log.Lines();
  // Exactly one line: a refusal must not be logged twice.
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_EQ(line.at("msg"), "unexpected_sender_id");
  EXPECT_EQ(line.at("level"), "error");
  EXPECT_EQ(line.at("sender_id"), "vehicle_device.SOMEONE_ELSE");
  EXPECT_EQ(line.at("expected_sender_id"), kSenderID);
  EXPECT_EQ(line.at("txid"), "tx-1");
  EXPECT_EQ(line.at("record_type"), "V");
  EXPECT_EQ(line.at("context"), "lumatrace");
}

TEST_F(SerializerTest, AckNamesTheRecordsTransactionAndType) {
  auto r = Make(envelope("alerts", "", "tx-9"));
  const std::string bytes = r.value->Ack();
  auto ack = zelvar::FlatbuffersEnvelopeFromBytes(bytes);
  ASSERT_TRUE(ack.ok()) << ack.err.message();
  EXPECT_EQ(ack.value.envelope.MessageType(), zelvar::MessageFlatbuffersStreamAck);
  EXPECT_EQ(ack.value.envelope.TxidBytes(), "tx-9");
  EXPECT_EQ(ack.value.envelope.TopicBytes(), "alerts");
  // The envelope was sent with the id msg-1, but the acknowledgement does not repeat it; the txid
  // and topic identify the message.
  EXPECT_EQ(ack.value.envelope.MessageIdBytes(), "");
}

// Records what it was given; the first one listed takes a while, so a
// dispatcher that did not wait for it would let the second one start first.
class RecordingProducer : public Producer {
 public:
  // Only a reference to events is kept, so the vector has to outlive the producer.
  RecordingProducer(std::string name, std::vector<std::string>& events,
                    std::chrono::milliseconds delay)
      : name_(std::move(name)), events_(events), delay_(delay) {}

  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point) override {
    co_return Error();
  }
  // The record is taken as a shared pointer by value, which keeps it alive in the coroutine while
  // the timer is pending.
  boost::asio::awaitable<void> Produce(std::shared_ptr<const Record> record) override {
    events_.push_back(name_ + " start " + record->Txid);
    if (delay_.count() > 0) {
      // The wait suspends this coroutine without blocking the thread, so a dispatcher that started
      // both producers together would be free to run the second one meanwhile.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    events_.push_back(name_ + " done " + record->Txid);
  }

 private:
  std::string name_;
  std::vector<std::string>& events_;
  std::chrono::milliseconds delay_;
};

TEST_F(SerializerTest, DispatchAwaitsEachProducerInListOrder) {
  std::vector<std::string> events;
  auto rules = std::make_shared<DispatchRules>();
  (*rules)["V"] = {
      std::make_shared<RecordingProducer>("slow", events, std::chrono::milliseconds(20)),
      std::make_shared<RecordingProducer>("fast", events, std::chrono::milliseconds(0)),
  };
  LogCapture log(LogCapture::Layout::kJSON);
  // The dispatch line is logged at debug level. The level is set on the sink and not on this
  // test's logger, so it is put back after the run.
  logger::sink::SetLevel(logger::Level::kDebug);
  auto serializer = Serializer(rules, log.logger());
  auto v = NewRecord(serializer, envelope("V", "", "tx-v"), "socket-7", false);
  auto other = NewRecord(serializer, envelope("other", "", "tx-o"), "socket-7", false);
  ASSERT_TRUE(v.ok() && other.ok());

  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await serializer->Dispatch(v.value);
        co_await serializer->Dispatch(other.value);
        finished = true;
      },
      boost::asio::detached);
  // Returns as soon as no work is left, and after five seconds at the latest, so a dispatch that
  // hangs fails the test through finished instead of stalling it.
  io.run_for(std::chrono::seconds(5));
  logger::sink::SetLevel(logger::Level::kInfo);

  EXPECT_TRUE(finished);
  // The type "other" has no entry in the rules, so tx-o reaches no producer and is still
  // dispatched without trouble. Both dispatches are logged, hence the two lines expected below.
  EXPECT_EQ(events, (std::vector<std::string>{"slow start tx-v", "slow done tx-v",
                                              "fast start tx-v", "fast done tx-v"}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("msg"), "dispatching_message");
  EXPECT_EQ(lines[0].at("level"), "debug");
  EXPECT_EQ(lines[0].at("socket_id"), "socket-7");
  EXPECT_TRUE(lines[0].contains("payload"));
}

// A confirmation finds its connection by socket id and generation; a later
// connection under the same id, whatever the address its serializer is
// given, must never pass for the earlier one.
TEST_F(SerializerTest, EveryConnectionHasAGenerationOfItsOwnThatItsRecordsCarry) {
  std::vector<uint64_t> seen;
  for (int i = 0; i < 4; ++i) {
    // The serializer is released at the end of each pass, so the next one may well get the same
    // address; a generation derived from the address could then repeat.
    auto serializer = Serializer();
    auto r = NewRecord(serializer, envelope("other"), "socket-1", false);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value->ConnectionGeneration, serializer->Generation());
    for (uint64_t earlier : seen) EXPECT_NE(serializer->Generation(), earlier);
    seen.push_back(serializer->Generation());
  }
  // One byte over the limit, so the message is refused for its size. Its record must still carry a
  // generation that is neither 0 nor one seen before.
  auto refused = NewRecord(Serializer(), std::string(1'000'001, 'x'), "socket-1", false);
  ASSERT_TRUE(refused.err.Is(ErrMessageTooLarge));
  EXPECT_NE(refused.value->ConnectionGeneration, 0u);
  for (uint64_t earlier : seen) EXPECT_NE(refused.value->ConnectionGeneration, earlier);
}

TEST(BuildTopicName, JoinsWithAnUnderscore) {
  EXPECT_EQ(BuildTopicName("ns", "V"), "ns_V");
  // An empty namespace does not drop the separator.
  EXPECT_EQ(BuildTopicName("", "alerts"), "_alerts");
}

}  // namespace
}  // namespace lumatrace::telemetry
