/*
 * Tests the envelope writer and reader down to single bytes. Writer tests inspect the output with
 * RawTable or as hex, so that a mistake shared by writer and reader cannot cancel out, and the
 * IndependentWriter fixture feeds the reader buffers made by the flatc tool. The hostile tests
 * patch or cut good buffers and expect an error, or views that stay inside the input. Parsing
 * takes two steps: FlatbuffersEnvelopeFromBytes yields the envelope and its member, and
 * FlatbuffersStreamFromMember then reads that member, which makes sense only when the type says
 * stream.
 */
#include "messages/zelvar/zelvar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "raw_buffer.h"
#include "support/process.h"

namespace lumatrace::messages::zelvar {
namespace {

using ::testing::HasSubstr;
using testing::kCreatedAt;
using testing::kDeliveredAt;
using testing::kDeviceId;
using testing::kDeviceType;
using testing::kMessage;
using testing::kMessageId;
using testing::kMessageType;
using testing::kPayload;
using testing::kSenderId;
using testing::kTopic;
using testing::kTxid;
using testing::Member;
using testing::RawTable;
using testing::ReadLE;
using testing::Root;
using ::testing::StartsWith;

// Every byte vector of a reply is present, with its length and a zero byte
// after the data.
void ExpectByteString(const RawTable& table, int slot, std::string_view want) {
  SCOPED_TRACE("slot " + std::to_string(slot));
  // Presence has to be settled first: ByteAfter follows the slot without checking it, and an
  // absent slot's offset of 0 would lead it to the start of the table. A failed ASSERT leaves only
  // this helper, so the calling test goes on with its next slot.
  ASSERT_TRUE(table.Has(slot));
  EXPECT_EQ(table.Bytes(slot), std::string(want));
  // ByteAfter gives nullopt when the data runs up to the end of the buffer, so a missing
  // terminator fails here as well.
  EXPECT_EQ(table.ByteAfter(slot), 0);
}

// The length is 2 + 7 + 2 = 11. With zeros at both ends, any step that treated the payload as a C
// string would lose data.
const std::string kPayloadWithZeros("\x00\x01payload\xff\x00", 11);

// The last argument, 1700000000123, does not fit in 32 bits, so a delivery time narrowed on the
// way would be noticed. The creation time does fit, and is read back as a uint32_t.
std::string SampleStream() {
  return FlatbuffersStreamToBytes("vehicle_device.VIN1", "V", "tx-1", kPayloadWithZeros, 1700000000,
                                  "mid-9", "vehicle_device", "VIN1", 1700000000123ULL);
}

TEST(EnvelopeWriter, EmptyInputsGivePresentEmptyVectorsAndNoScalars) {
  const std::string bytes = FlatbuffersStreamToBytes("", "", "", "", 0, "", "", "", 0);
  const RawTable env = Root(bytes);
  for (int slot : {kTxid, kTopic, kMessageId}) ExpectByteString(env, slot, "");
  EXPECT_EQ(env.Scalar<uint8_t>(kMessageType), 4);

  const RawTable stream = Member(env);
  for (int slot : {kSenderId, kPayload, kDeviceType, kDeviceId}) ExpectByteString(stream, slot, "");
  EXPECT_FALSE(stream.Has(kCreatedAt));
  EXPECT_FALSE(stream.Has(kDeliveredAt));

  auto parsed = FlatbuffersEnvelopeFromBytes(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.err.message();
  auto fsm = FlatbuffersStreamFromMember(parsed.value.member);
  ASSERT_TRUE(fsm.ok()) << fsm.err.message();
  // The two slots are absent, so the accessors return the default 0; a stored zero and a missing
  // value look the same to a reader.
  EXPECT_EQ(fsm.value.CreatedAt(), 0u);
  EXPECT_EQ(fsm.value.DeliveredAtEpochMs(), 0u);
  EXPECT_EQ(fsm.value.PayloadBytes(), "");
}

TEST(EnvelopeWriter, StreamFieldsLandInTheirSlots) {
  const std::string bytes = SampleStream();
  const RawTable env = Root(bytes);
  ExpectByteString(env, kTxid, "tx-1");
  ExpectByteString(env, kTopic, "V");
  ExpectByteString(env, kMessageId, "mid-9");
  EXPECT_EQ(env.Scalar<uint8_t>(kMessageType), 4);

  const RawTable stream = Member(env);
  ExpectByteString(stream, kSenderId, "vehicle_device.VIN1");
  ExpectByteString(stream, kPayload, kPayloadWithZeros);
  ExpectByteString(stream, kDeviceType, "vehicle_device");
  ExpectByteString(stream, kDeviceId, "VIN1");
  EXPECT_EQ(stream.Scalar<uint32_t>(kCreatedAt), 1700000000u);
  EXPECT_EQ(stream.Scalar<uint64_t>(kDeliveredAt), 1700000000123ULL);
}

TEST(EnvelopeWriter, AckIsTypeFiveWithEmptyByteVectorMember) {
  const std::string bytes = FlatbuffersStreamAckToBytes("tx-7", "alerts", "");
  const RawTable env = Root(bytes);
  ExpectByteString(env, kTxid, "tx-7");
  ExpectByteString(env, kTopic, "alerts");
  ExpectByteString(env, kMessageId, "");
  EXPECT_EQ(env.Scalar<uint8_t>(kMessageType), 5);
  // The acknowledgement's member is a byte vector and not a table, so it can be checked like the
  // other vectors.
  ExpectByteString(env, kMessage, "");

  auto parsed = FlatbuffersEnvelopeFromBytes(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.err.message();
  const FlatbuffersEnvelope& envelope = parsed.value.envelope;
  EXPECT_EQ(envelope.MessageType(), MessageFlatbuffersStreamAck);
  EXPECT_EQ(envelope.TxidBytes(), "tx-7");
  EXPECT_EQ(envelope.TopicBytes(), "alerts");
  EXPECT_EQ(envelope.MessageIdBytes(), "");
  Table member;
  EXPECT_TRUE(envelope.Message(member));
  // The accessor and RawTable reach the member by separate arithmetic and must arrive at the same
  // position.
  EXPECT_EQ(member.Pos, env.Target(kMessage));
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // The cast comes before the shift because char may be signed: 0xff would otherwise be -1, stay
    // -1 after the shift and index in front of kDigits.
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 0xf];
  }
  return out;
}

// Whole replies pinned to the byte: creation order (member vectors first, then
// txid, topic, message id, each at a lower address than the one before),
// string-style terminators and padding, trimmed trailing vtable slots.
TEST(EnvelopeWriter, RepliesAreLaidOutToTheByte) {
  // clang-format off
  const std::string ack =
      "14000000" "00000e00" "18001400" "10000f00" "08000400"              // root, envelope vtable
      "0e000000" "14000000" "28000000" "00000005" "10000000" "14000000"   // envelope table
      "00000000" "00000000"                                               // message id
      "01000000" "56000000"                                               // topic "V"
      "01000000" "74000000"                                               // txid "t"
      "00000000" "00000000";                                              // empty member vector
  // Both replies open alike. The root word 14000000 puts the envelope table at 20, and the table's
  // first word, 0e000000, puts its vtable 14 bytes earlier, at 6, behind two bytes of padding. The
  // vtable entry 0f00 places the type byte at table offset 15, the last byte of the word ending in
  // 05 or 04.
  const std::string emptyStream =
      "14000000" "00000e00" "18001400" "10000f00" "08000400"
      "0e000000" "14000000" "34000000" "00000004" "10000000" "14000000"
      "00000000" "00000000" "00000000" "00000000" "00000000" "0000"       // message id, topic, txid
      "0e00" "1400" "0000" "1000" "0c00" "0800" "0400"                    // stream vtable, no CreatedAt
      "0e000000" "10000000" "14000000" "18000000" "1c000000"              // stream table
      "00000000" "00000000" "00000000" "00000000"                         // device id, device type
      "00000000" "00000000" "00000000" "00000000";                        // payload, sender id
  // clang-format on
  EXPECT_EQ(Hex(FlatbuffersStreamAckToBytes("t", "V", "")), ack);
  // In the stream vtable, 0e00 is its size: 4 header bytes and five 2-byte slots. CreatedAt is
  // slot 0 and keeps a zero entry because later slots are in use, while DeliveredAt is the last
  // slot and is trimmed. The entry 1000 places the sender id at table offset 16, and the 1c000000
  // stored there leads 28 bytes on, to the vector's length word at the end of the buffer.
  EXPECT_EQ(Hex(FlatbuffersStreamToBytes("", "", "", "", 0, "", "", "", 0)), emptyStream);
}

TEST(EnvelopeWriter, RootAccessorsReadOwnOutput) {
  const std::string bytes = SampleStream();
  // This accessor returns the envelope directly, with no error to check, and is used here on bytes
  // the writer has just produced.
  const FlatbuffersEnvelope envelope = GetRootAsFlatbuffersEnvelope(bytes);
  EXPECT_EQ(envelope.TxidBytes(), "tx-1");
  Table member;
  ASSERT_TRUE(envelope.Message(member));
  FlatbuffersStream stream;
  // A union member arrives as an untyped Table; giving its bytes and position to Init lets it be
  // read as a stream.
  stream.Init(member.Bytes, member.Pos);
  EXPECT_EQ(stream.DeviceIdBytes(), "VIN1");
}

TEST(EnvelopeWriter, StreamToBytesReencodesFieldForField) {
  const std::string original = SampleStream();
  auto parsed = FlatbuffersEnvelopeFromBytes(original);
  ASSERT_TRUE(parsed.ok());
  auto fsm = FlatbuffersStreamFromMember(parsed.value.member);
  ASSERT_TRUE(fsm.ok());

  // The envelope is passed in because the txid, topic and message id are stored there and not in
  // the stream table.
  const std::string again = fsm.value.ToBytes(parsed.value.envelope);
  // Same writer, same values: the same bytes.
  EXPECT_EQ(again, original);

  auto reparsed = FlatbuffersEnvelopeFromBytes(again);
  ASSERT_TRUE(reparsed.ok());
  auto stream = FlatbuffersStreamFromMember(reparsed.value.member);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(reparsed.value.envelope.TxidBytes(), "tx-1");
  EXPECT_EQ(reparsed.value.envelope.TopicBytes(), "V");
  EXPECT_EQ(reparsed.value.envelope.MessageIdBytes(), "mid-9");
  EXPECT_EQ(stream.value.SenderIdBytes(), "vehicle_device.VIN1");
  EXPECT_EQ(stream.value.PayloadBytes(), kPayloadWithZeros);
  EXPECT_EQ(stream.value.DeviceTypeBytes(), "vehicle_device");
  EXPECT_EQ(stream.value.DeviceIdBytes(), "VIN1");
  EXPECT_EQ(stream.value.CreatedAt(), 1700000000u);
  EXPECT_EQ(stream.value.DeliveredAtEpochMs(), 1700000000123ULL);
}

TEST(EnvelopeWriter, BuilderHelpersWriteOnlyWhatIsAdded) {
  Builder builder;
  // Both vectors are finished before the table is started, since FlatBuffers does not allow one
  // object to be built inside another.
  const ByteVector txid = CreateByteString(builder, "tx");
  const ByteVector topic = CreateByteString(builder, "V");
  const auto start = FlatbuffersEnvelopeStart(builder);
  FlatbuffersEnvelopeAddTxid(builder, txid);
  FlatbuffersEnvelopeAddTopic(builder, topic);
  builder.Finish(FlatbuffersEnvelopeEnd(builder, start));
  const std::string bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                          builder.GetSize());

  const RawTable env = Root(bytes);
  ExpectByteString(env, kTxid, "tx");
  // Fields that were not added have no slot at all, unlike in the full writers, where an empty
  // string still gives a present vector.
  EXPECT_FALSE(env.Has(kMessageType));
  EXPECT_FALSE(env.Has(kMessage));
  EXPECT_FALSE(env.Has(kMessageId));

  // Txid and topic but no member: refused, naming the whole input.
  auto parsed = FlatbuffersEnvelopeFromBytes(bytes);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.err.As<DecodingFault>(), nullptr);
  EXPECT_EQ(parsed.err.message(), "cannot serialize " + ByteSliceLiteral(bytes) + " into Message");
}

TEST(ByteSliceLiteral, RendersLikeSourceLiteral) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Digits are lower-case hex without padding, so 0x0f becomes 0xf and a zero byte 0x0. The
  // explicit lengths are needed for the row that begins with a zero byte, which would otherwise be
  // an empty string.
  const std::vector<Case> cases = {
      {"", "[]byte{}"},
      {"\x01", "[]byte{0x1}"},
      {std::string("\x01\x02\xff", 3), "[]byte{0x1, 0x2, 0xff}"},
      {std::string("\x00\x10\x0f\xa0", 4), "[]byte{0x0, 0x10, 0xf, 0xa0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteSliceLiteral(c.in), c.want);
}

// flatc's own JSON-to-binary writer lays a buffer out independently of our
// builder (no string terminators, its own field order); our reader must read
// it alike.
class IndependentWriter : public ::testing::Test {
 protected:
  // Writes the JSON to msg.json, runs flatc on it with the project's schema and returns the bytes
  // of msg.bin, which flatc names after its input. The flatc tool must be on the PATH. If it
  // fails, the EXPECT below records that and the function still returns whatever could be read.
  std::string Flatc(const std::string& json) {
    const auto in = dir_ / "msg.json";
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // out and closed before flatc opens it.
    std::ofstream(in) << json;
    const std::string schema =
        std::string(LUMATRACE_SOURCE_DIR) + "/src/messages/zelvar/zelvar.fbs";
    const std::string cmd =
        "flatc -b -o '" + dir_.path().string() + "' '" + schema + "' '" + in.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream out(dir_ / "msg.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(out), {});
  }

  lumatrace::testing::TempDir dir_;
};

TEST_F(IndependentWriter, StreamEnvelopeParsesToSameValues) {
  // The schema's strings are byte vectors, so the JSON lists byte values: 116, 120, 45, 50 is
  // "tx-2" and 86 is "V".
  const std::string bytes = Flatc(R"({
    "txid": [116, 120, 45, 50],
    "topic": [86],
    "message_type": "FlatbuffersStream",
    "message": {
      "created_at": 1700000001,
      "sender_id": [118, 46, 86, 73, 78],
      "payload": [0, 1, 255, 0],
      "device_type": [118],
      "device_id": [86, 73, 78],
      "delivered_at_epoch_ms": 1700000001999
    },
    "message_id": [109]
  })");
  ASSERT_FALSE(bytes.empty());

  auto parsed = FlatbuffersEnvelopeFromBytes(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.err.message();
  EXPECT_EQ(parsed.value.envelope.TxidBytes(), "tx-2");
  EXPECT_EQ(parsed.value.envelope.TopicBytes(), "V");
  EXPECT_EQ(parsed.value.envelope.MessageIdBytes(), "m");
  EXPECT_EQ(parsed.value.envelope.MessageType(), MessageFlatbuffersStream);
  auto stream = FlatbuffersStreamFromMember(parsed.value.member);
  ASSERT_TRUE(stream.ok()) << stream.err.message();
  EXPECT_EQ(stream.value.CreatedAt(), 1700000001u);
  EXPECT_EQ(stream.value.DeliveredAtEpochMs(), 1700000001999ULL);
  EXPECT_EQ(stream.value.SenderIdBytes(), "v.VIN");
  EXPECT_EQ(stream.value.PayloadBytes(), std::string("\x00\x01\xff\x00", 4));
  EXPECT_EQ(stream.value.DeviceTypeBytes(), "v");
  EXPECT_EQ(stream.value.DeviceIdBytes(), "VIN");

  // Re-encoding gives our own layout with the same values.
  const std::string ours = stream.value.ToBytes(parsed.value.envelope);
  // flatc's layout may differ from ours, so the output is compared with a fresh buffer from our
  // writer and not with the input bytes.
  EXPECT_EQ(ours, FlatbuffersStreamToBytes("v.VIN", "V", "tx-2", std::string("\x00\x01\xff\x00", 4),
                                           1700000001, "m", "v", "VIN", 1700000001999ULL));
}

TEST_F(IndependentWriter, AbsentVectorsReadEmpty) {
  // Only the type, the member and one scalar are given, so the vectors have no slots. The
  // accessors must then return empty views and not follow an offset of 0.
  const std::string bytes =
      Flatc(R"({"message_type": "FlatbuffersStream", "message": {"created_at": 5}})");
  auto parsed = FlatbuffersEnvelopeFromBytes(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.err.message();
  EXPECT_EQ(parsed.value.envelope.TxidBytes(), "");
  EXPECT_EQ(parsed.value.envelope.TopicBytes(), "");
  auto stream = FlatbuffersStreamFromMember(parsed.value.member);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream.value.CreatedAt(), 5u);
  EXPECT_EQ(stream.value.PayloadBytes(), "");
  EXPECT_EQ(stream.value.SenderIdBytes(), "");
}

// --- hostile input ---

// A copy in a heap block of exactly the input's size, so that a sanitizer
// build reports any read past its end.
std::unique_ptr<char[]> ExactCopy(std::string_view in) {
  // A std::string keeps a zero byte after its data, which would let a read of one byte too many go
  // unnoticed; this block ends with the input. The caller has to keep the returned pointer alive
  // for as long as it uses views into the block.
  auto copy = std::make_unique<char[]>(in.size() == 0 ? 1 : in.size());
  std::memcpy(copy.get(), in.data(), in.size());
  return copy;
}

// The first two are plain errors with fixed text, compared in full. Fault means a DecodingFault,
// whose text depends on the damage, so the table only asks that it is not empty.
enum class Want { EmptyMessage, MissingMember, Fault };

// Owns its message, because the buffer that ParseAll reads is freed when that function returns.
// fault can be true only when ok is false.
struct ParseOutcome {
  bool ok = false;
  bool fault = false;
  std::string message;
};

// Envelope and, when the type says stream, the stream member: what a caller
// of both readers sees.
ParseOutcome ParseAll(std::string_view in) {
  auto copy = ExactCopy(in);
  const std::string_view view(copy.get(), in.size());
  auto parsed = FlatbuffersEnvelopeFromBytes(view);
  if (!parsed.ok()) return {false, parsed.err.As<DecodingFault>() != nullptr, parsed.err.message()};
  // Any other type counts as success at this point. An acknowledgement's member is a byte vector,
  // so it must not be passed to the stream reader, which expects a table.
  if (parsed.value.envelope.MessageType() != MessageFlatbuffersStream) return {true, false, ""};
  auto stream = FlatbuffersStreamFromMember(parsed.value.member);
  if (!stream.ok()) return {false, stream.err.As<DecodingFault>() != nullptr, stream.err.message()};
  return {true, false, ""};
}

// Overwrites sizeof(T) bytes at pos, so callers name T to match the width of the field: uint16_t
// for vtable entries, uint32_t for offsets and lengths. pos plus that width must lie inside buf.
// Like ReadLE it copies in host order, which matches the format's little-endian order on a
// little-endian machine.
template <typename T>
void Patch(std::string& buf, size_t pos, T value) {
  std::memcpy(buf.data() + pos, &value, sizeof value);
}

TEST(HostileEnvelope, TableOfMalformedBuffers) {
  const std::string stream = SampleStream();
  // These tables view the unpatched buffers. Each patch works on a copy of the same layout, so
  // positions computed from them hold in the copy and do not shift with the damage.
  const RawTable env = Root(stream);
  const RawTable member = Member(env);
  const std::string ack = FlatbuffersStreamAckToBytes("tx", "V", "");
  const RawTable ackEnv = Root(ack);

  struct Case {
    std::string name;
    std::string bytes;
    Want want;
  };
  // The "no member" bytes form a valid but empty envelope: the root offset 8 leads to the table at
  // 8, whose first word, 4, leads back to the vtable at 4. That vtable has size 4, just its
  // header, so there are no slots. The row is therefore refused for the missing member and not as
  // a fault.
  std::vector<Case> cases = {
      {"empty", "", Want::EmptyMessage},
      {"one byte", "\x04", Want::Fault},
      {"two bytes", std::string("\x04\x00", 2), Want::Fault},
      {"three bytes", std::string("\x04\x00\x00", 3), Want::Fault},
      {"only a root offset", std::string("\x04\x00\x00\x00", 4), Want::Fault},
      {"zero root offset", std::string(12, '\0'), Want::Fault},
      {"no member", std::string("\x08\x00\x00\x00\x04\x00\x04\x00\x04\x00\x00\x00", 12),
       Want::MissingMember},
  };
  // Adds a row holding a copy of base damaged by fn, with Fault expected. The parameter is auto
  // because every lambda passed in has its own type.
  auto patched = [&](const std::string& name, const std::string& base, auto fn) {
    std::string b = base;
    fn(b);
    cases.push_back({name, b, Want::Fault});
  };
  patched("root offset outside", stream, [](std::string& b) { Patch<uint32_t>(b, 0, 0x7ffffff0); });
  patched("root offset at end", stream,
          [](std::string& b) { Patch<uint32_t>(b, 0, static_cast<uint32_t>(b.size())); });
  // The vtable lies at the table's position minus this signed value, so a negative number sends it
  // far past the end of the buffer.
  patched("vtable outside", stream,
          [&](std::string& b) { Patch<int32_t>(b, env.pos, -0x7ffffff0); });
  patched("vtable size beyond buffer", stream,
          [&](std::string& b) { Patch<uint16_t>(b, env.vtable(), 0xfffe); });
  patched("txid field offset outside", stream, [&](std::string& b) {
    Patch<uint32_t>(b, env.pos + env.FieldOffset(kTxid), 0x7ffffff0);
  });
  patched("topic vector longer than buffer", stream,
          [&](std::string& b) { Patch<uint32_t>(b, env.Target(kTopic), 0x00fffff0); });
  // Slot entries follow the vtable's 4-byte header at two bytes each, so the message id, slot 4,
  // is at vtable + 12. The patched value is an offset within the table, and 0xfff0 is far beyond
  // it.
  patched("message id slot outside table", stream,
          [&](std::string& b) { Patch<uint16_t>(b, env.vtable() + 4 + 2 * kMessageId, 0xfff0); });
  patched("member offset outside", stream, [&](std::string& b) {
    Patch<uint32_t>(b, env.pos + env.FieldOffset(kMessage), 0x7ffffff0);
  });
  // The positive counterpart of the envelope case above: subtracting it puts the vtable before the
  // start of the buffer.
  patched("stream vtable outside", stream,
          [&](std::string& b) { Patch<int32_t>(b, member.pos, 0x7ffffff0); });
  patched("stream payload longer than buffer", stream,
          [&](std::string& b) { Patch<uint32_t>(b, member.Target(kPayload), 0x7ffffff0); });
  patched("stream device id offset outside", stream, [&](std::string& b) {
    Patch<uint32_t>(b, member.pos + member.FieldOffset(kDeviceId), 0x10000000);
  });
  // An acknowledgement relabelled as a stream: the member is a byte vector
  // whose length word, read as a table's vtable offset, points outside.
  patched("type 4 on garbage member", ack, [&](std::string& b) {
    Patch<uint8_t>(b, ackEnv.pos + ackEnv.FieldOffset(kMessageType), 4);
    Patch<uint32_t>(b, ackEnv.Target(kMessage), 0x7ffffff0);
  });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseOutcome got = ParseAll(c.bytes);
    EXPECT_FALSE(got.ok);
    switch (c.want) {
      case Want::EmptyMessage:
        EXPECT_FALSE(got.fault);
        EXPECT_EQ(got.message, "cannot serialize []byte{} into message(empty message)");
        break;
      case Want::MissingMember:
        EXPECT_FALSE(got.fault);
        EXPECT_EQ(got.message,
                  "cannot serialize []byte{0x8, 0x0, 0x0, 0x0, 0x4, 0x0, 0x4, 0x0, 0x4, 0x0, 0x0, "
                  "0x0} into Message");
        break;
      case Want::Fault:
        EXPECT_TRUE(got.fault) << got.message;
        EXPECT_FALSE(got.message.empty());
        break;
    }
  }
}

TEST(HostileEnvelope, AckShapedMemberIsNotAFault) {
  // The member slot points at a byte vector; the envelope reader must hand it
  // over so the caller can see type 5.
  const std::string ack = FlatbuffersStreamAckToBytes("tx-5", "V", "m");
  auto parsed = FlatbuffersEnvelopeFromBytes(ack);
  ASSERT_TRUE(parsed.ok()) << parsed.err.message();
  EXPECT_EQ(parsed.value.envelope.MessageType(), MessageFlatbuffersStreamAck);
  EXPECT_EQ(parsed.value.envelope.TxidBytes(), "tx-5");
}

TEST(HostileEnvelope, EveryTruncationStaysInsideTheBuffer) {
  for (const std::string& full : {SampleStream(), FlatbuffersStreamAckToBytes("tx", "V", "mid"),
                                  FlatbuffersStreamToBytes("", "", "", "", 0, "", "", "", 0)}) {
    // Length 0 is left out because empty input has an error of its own, and the full length
    // because nothing would be cut off.
    for (size_t len = 1; len < full.size(); ++len) {
      SCOPED_TRACE(len);
      auto copy = ExactCopy(std::string_view(full).substr(0, len));
      const std::string_view view(copy.get(), len);
      auto parsed = FlatbuffersEnvelopeFromBytes(view);
      // Refusing a cut buffer is a fine outcome. Where a prefix is accepted, the checks below
      // require that each view it yields lies within the first len bytes.
      if (!parsed.ok()) continue;
      // An empty view reads nothing, so its pointer does not matter. Any other view may end
      // exactly at the end of the block but not beyond it.
      const auto inside = [&](std::string_view v) {
        return v.empty() || (v.data() >= view.data() && v.data() + v.size() <= view.data() + len);
      };
      const FlatbuffersEnvelope& e = parsed.value.envelope;
      EXPECT_TRUE(inside(e.TxidBytes()) && inside(e.TopicBytes()) && inside(e.MessageIdBytes()));
      if (e.MessageType() != MessageFlatbuffersStream) continue;
      auto stream = FlatbuffersStreamFromMember(parsed.value.member);
      if (!stream.ok()) continue;
      const FlatbuffersStream& s = stream.value;
      EXPECT_TRUE(inside(s.SenderIdBytes()) && inside(s.PayloadBytes()) &&
                  inside(s.DeviceTypeBytes()) && inside(s.DeviceIdBytes()));
    }
  }
}

TEST(HostileEnvelope, ShortInputsAreFaultsNamingTheProblem) {
  const std::string twoBytes("\x01\x02", 2);
  auto parsed = FlatbuffersEnvelopeFromBytes(twoBytes);
  ASSERT_FALSE(parsed.ok());
  ASSERT_NE(parsed.err.As<DecodingFault>(), nullptr);
  // Only the opening words and the size are pinned, so the rest of the message may change without
  // breaking this test.
  EXPECT_THAT(parsed.err.message(), HasSubstr("2 bytes"));
  EXPECT_THAT(parsed.err.message(), StartsWith("buffer of"));
}

}  // namespace
}  // namespace lumatrace::messages::zelvar
