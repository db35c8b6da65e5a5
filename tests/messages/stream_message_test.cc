/*
 * Checks the conversion of stream messages and acknowledgements to and from envelope bytes. Input
 * buffers come mostly from the zelvar writers, and results are checked through the message fields,
 * a second parse, or RawTable where the layout matters. A parsed StreamMessage holds its source
 * tables in fsm and envelope beside the copied fields, and ToBytes writes from the tables until
 * fsm is reset. The error tests keep DecodingFault, given for malformed buffers, apart from the
 * plain errors for a readable envelope that has the wrong type or no member.
 */
#include "messages/stream_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "raw_buffer.h"

namespace lumatrace::messages {
namespace {

using testing::kCreatedAt;
using testing::kDeliveredAt;
using testing::kDeviceId;
using testing::kDeviceType;
using testing::kMessageId;
using testing::kMessageType;
using testing::kPayload;
using testing::kSenderId;
using testing::kTopic;
using testing::kTxid;
using testing::Member;
using testing::RawTable;
using testing::Root;

// The explicit length keeps the zero byte inside the string; built from the literal alone it would
// end after two bytes. The 0xff makes the payload invalid as UTF-8, so it has to travel as plain
// bytes.
const std::string kPayloadBytes("\x0a\x03\x00\xffV", 5);

// Each argument has a different value, so two fields swapped on the way through would show up in
// the comparisons.
std::string Sample() {
  return zelvar::FlatbuffersStreamToBytes("vehicle_device.VIN1", "V", "tx-1", kPayloadBytes, 42,
                                          "mid", "vehicle_device", "VIN1", 7);
}

TEST(StreamMessageFromBytes, CopiesEveryFieldFromTheTables) {
  const std::string bytes = Sample();
  auto m = StreamMessageFromBytes(bytes);
  ASSERT_TRUE(m.ok()) << m.err.message();
  EXPECT_TRUE(m.value.fsm.has_value());
  EXPECT_TRUE(m.value.envelope.has_value());
  EXPECT_EQ(m.value.MessageTopic, "V");
  EXPECT_EQ(m.value.Topic(), "V");
  EXPECT_EQ(m.value.TXID, "tx-1");
  EXPECT_EQ(m.value.SenderID, "vehicle_device.VIN1");
  EXPECT_EQ(m.value.DeviceType, "vehicle_device");
  EXPECT_EQ(m.value.DeviceID, "VIN1");
  EXPECT_EQ(m.value.DeliveredAtEpochMs, 7u);
  EXPECT_EQ(m.value.CreatedAt, 42u);
  EXPECT_EQ(m.value.Payload, kPayloadBytes);
  EXPECT_EQ(m.value.EnvMessageID, "mid");
}

TEST(StreamMessageFromBytes, NonStreamMembersAreRefusedWithTheirType) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // A type-0 envelope that still has a member slot.
  zelvar::Builder builder;
  // An empty byte vector fills the member slot. Its offset is turned into Offset<void> below
  // because a union member is stored without a type of its own.
  const auto member = zelvar::CreateByteString(builder, "");
  const std::string typeNone = zelvar::FlatbuffersEnvelopeToBytes(
      builder, "tx-0", "errors", flatbuffers::Offset<void>(member.o), 0, "");
  // The wanted text is built from the envelope's own values: the ack row yields tx-9, V and type
  // 5.
  const std::vector<Case> cases = {
      {"ack", StreamAckMessage{"tx-9", "V", ""}.ToBytes(),
       "unable to load stream message(tx-9) from topic: V, type: 5"},
      {"none", typeNone, "unable to load stream message(tx-0) from topic: errors, type: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = StreamMessageFromBytes(c.bytes);
    ASSERT_FALSE(m.ok());
    // The envelope itself is readable and only its type is wrong, so the error must not be a
    // DecodingFault.
    EXPECT_EQ(m.err.As<DecodingFault>(), nullptr);
    EXPECT_EQ(m.err.message(), c.want);
  }
}

TEST(StreamMessageFromBytes, EnvelopeErrorsPassThrough) {
  auto empty = StreamMessageFromBytes("");
  EXPECT_EQ(empty.err.message(), "cannot serialize []byte{} into message(empty message)");

  auto shortInput = StreamMessageFromBytes("ab");
  ASSERT_FALSE(shortInput.ok());
  EXPECT_NE(shortInput.err.As<DecodingFault>(), nullptr);

  std::string garbled = Sample();
  const RawTable env = Root(garbled);
  const uint32_t huge = 0x7ffffff0;
  // Target(kPayload) is where the payload vector starts, and its first four bytes are the length.
  // Overwriting just that word leaves the rest of the buffer intact but claims a payload far
  // longer than the buffer.
  std::memcpy(garbled.data() + Member(env).Target(kPayload), &huge, sizeof huge);
  auto fault = StreamMessageFromBytes(garbled);
  ASSERT_FALSE(fault.ok());
  EXPECT_NE(fault.err.As<DecodingFault>(), nullptr);
}

TEST(StreamMessageFromBytes, StreamTypeWithoutMemberIsTheMissingMemberError) {
  zelvar::Builder builder;
  // The vector is created before the table is started, because FlatBuffers does not allow building
  // one object inside another. The member is then left out while the type still says stream.
  const auto txid = zelvar::CreateByteString(builder, "tx");
  const auto start = zelvar::FlatbuffersEnvelopeStart(builder);
  zelvar::FlatbuffersEnvelopeAddTxid(builder, txid);
  zelvar::FlatbuffersEnvelopeAddMessageType(builder, zelvar::MessageFlatbuffersStream);
  builder.Finish(zelvar::FlatbuffersEnvelopeEnd(builder, start));
  const std::string bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                          builder.GetSize());

  auto m = StreamMessageFromBytes(bytes);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.err.As<DecodingFault>(), nullptr);
  EXPECT_EQ(m.err.message(),
            "cannot serialize " + zelvar::ByteSliceLiteral(bytes) + " into Message");
}

TEST(StreamMessageToBytes, ParsedMessageReencodesTheTablesWhateverTheFields) {
  const std::string bytes = Sample();
  auto m = StreamMessageFromBytes(bytes);
  ASSERT_TRUE(m.ok());
  const std::string untouched = m.value.ToBytes();
  EXPECT_EQ(untouched, m.value.fsm->ToBytes(*m.value.envelope));

  // fsm is still set here, so neither of these two edits may reach the output.
  m.value.Payload = "changed";
  m.value.SetDeliveredAt(std::chrono::system_clock::time_point(std::chrono::seconds(1)));
  EXPECT_EQ(m.value.ToBytes(), untouched);

  // Once fsm is reset the fields are what gets written.
  m.value.fsm.reset();
  const std::string fromFields = m.value.ToBytes();
  auto again = StreamMessageFromBytes(fromFields);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.Payload, "changed");
  // The time point of one second set earlier, in milliseconds.
  EXPECT_EQ(again.value.DeliveredAtEpochMs, 1000u);
  EXPECT_EQ(again.value.TXID, "tx-1");
  EXPECT_EQ(again.value.SenderID, "vehicle_device.VIN1");
  EXPECT_EQ(again.value.DeviceType, "vehicle_device");
  EXPECT_EQ(again.value.DeviceID, "VIN1");
  EXPECT_EQ(again.value.CreatedAt, 42u);
  EXPECT_EQ(again.value.EnvMessageID, "mid");
  EXPECT_EQ(again.value.MessageTopic, "V");
}

TEST(StreamMessageToBytes, PartialFieldsGiveEmptyVectorsAndNoZeroScalars) {
  // The shape of an error reply: only a txid and the error text.
  StreamMessage reply;
  reply.TXID = "tx-3";
  reply.Payload = "incorrect message format";
  const std::string bytes = reply.ToBytes();

  const RawTable env = Root(bytes);
  EXPECT_EQ(env.Scalar<uint8_t>(kMessageType), 4);
  EXPECT_EQ(env.Bytes(kTxid), "tx-3");
  EXPECT_EQ(env.Bytes(kTopic), "");
  EXPECT_EQ(env.Bytes(kMessageId), "");
  const RawTable stream = Member(env);
  EXPECT_EQ(stream.Bytes(kPayload), "incorrect message format");
  for (int slot : {kSenderId, kDeviceType, kDeviceId}) EXPECT_EQ(stream.Bytes(slot), "") << slot;
  // Zero is the scalar default and is left out of the table, while the unset strings above are
  // written as vectors of length 0. A reader therefore finds no slot for the two times but does
  // find the empty strings.
  EXPECT_FALSE(stream.Has(kCreatedAt));
  EXPECT_FALSE(stream.Has(kDeliveredAt));
}

TEST(StreamMessage, SetDeliveredAtTruncatesToMilliseconds) {
  using std::chrono::nanoseconds;
  using TP = std::chrono::system_clock::time_point;
  struct Case {
    TP at;
    uint64_t want;
  };
  // 999'999 ns is just under one millisecond and gives 0. In the last row the final 999'999 ns are
  // dropped, giving a value that ends in 123, where rounding would give 124. The casts to
  // TP::duration are needed because the clock's tick differs between standard libraries and may be
  // coarser than a nanosecond.
  const std::vector<Case> cases = {
      {TP(), 0},
      {TP(std::chrono::duration_cast<TP::duration>(nanoseconds(999'999))), 0},
      {TP(std::chrono::duration_cast<TP::duration>(nanoseconds(1'700'000'000'123'999'999LL))),
       1'700'000'000'123ULL},
  };
  for (const auto& c : cases) {
    StreamMessage m;
    m.SetDeliveredAt(c.at);
    EXPECT_EQ(m.DeliveredAtEpochMs, c.want);
  }
}

TEST(StreamAckMessage, ToBytesIsTypeFiveWithTheGivenRouting) {
  // The braces fill the txid first and then the topic, as the accessors below confirm.
  const std::string bytes = StreamAckMessage{"tx-4", "alerts", ""}.ToBytes();
  auto parsed = zelvar::FlatbuffersEnvelopeFromBytes(bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value.envelope.MessageType(), zelvar::MessageFlatbuffersStreamAck);
  EXPECT_EQ(parsed.value.envelope.TxidBytes(), "tx-4");
  EXPECT_EQ(parsed.value.envelope.TopicBytes(), "alerts");
  EXPECT_EQ(parsed.value.envelope.MessageIdBytes(), "");
}

}  // namespace
}  // namespace lumatrace::messages
