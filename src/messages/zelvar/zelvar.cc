/*
 * Reads envelope and stream tables in place from a byte buffer and builds new buffers with a
 * FlatBuffers builder. On the read path, FlatbuffersEnvelopeFromBytes verifies the envelope and
 * yields a handle plus the member's position, and FlatbuffersStreamFromMember verifies that
 * position before it yields a stream handle. The accessors then follow pointers with no further
 * checks, so verification has to come first. On the write path the member is built first, then
 * FlatbuffersEnvelopeToBytes wraps it and finishes the same builder.
 */
#include "messages/zelvar/zelvar.h"

#include <memory>

namespace lumatrace::messages::zelvar {
namespace {

const uint8_t* Data(std::string_view bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

// A null vector means the field is absent from its table, so absent and empty fields both read as
// a view of size zero. The length comes from the buffer itself, which is why the vector must be
// verified beforehand.
std::string_view View(const flatbuffers::Vector<uint8_t>* vec) {
  if (vec == nullptr) return {};
  return {reinterpret_cast<const char*>(vec->data()), vec->size()};
}

Error Fault(std::string description) {
  return Error(std::make_shared<const DecodingFault>(std::move(description)));
}

// Room for the tables, vtables, vector headers, terminators and alignment of
// one reply, so that a builder sized for its byte strings plus this margin
// never has to grow.
constexpr size_t kLayoutOverhead = 256;

// Checks one byte-vector field of a table whose start is already verified.
// "Invalid" in the fault descriptions below means out of bounds or, for
// scalars and offsets, not aligned to their size within the buffer.
bool VerifyBytesField(const flatbuffers::Verifier& verifier, const flatbuffers::Table& table,
                      flatbuffers::voffset_t field) {
  // The offset is checked before GetPointer follows it, and the short circuit keeps that order. An
  // absent field passes both checks: VerifyOffset accepts a missing slot, GetPointer then gives
  // null, and VerifyVector accepts null.
  return table.VerifyOffset(verifier, field) &&
         verifier.VerifyVector(table.GetPointer<const flatbuffers::Vector<uint8_t>*>(field));
}

}  // namespace

void FlatbuffersEnvelope::Init(std::string_view buffer, uint32_t position) {
  // The buffer is kept beside the table pointer because Message needs its start to turn a member
  // pointer back into a position.
  buffer_ = buffer;
  table_ = reinterpret_cast<const fbs::FlatbuffersEnvelope*>(Data(buffer) + position);
}

// The accessors dereference table_ without a null check, so Init must have run on the handle
// first; valid() tells whether it points at a table.
std::string_view FlatbuffersEnvelope::TxidBytes() const { return View(table_->txid()); }
std::string_view FlatbuffersEnvelope::TopicBytes() const { return View(table_->topic()); }
std::string_view FlatbuffersEnvelope::MessageIdBytes() const { return View(table_->message_id()); }
uint8_t FlatbuffersEnvelope::MessageType() const {
  return static_cast<uint8_t>(table_->message_type());
}

bool FlatbuffersEnvelope::Message(Table& table) const {
  const auto* member = static_cast<const uint8_t*>(table_->message());
  // An absent slot leaves the caller's table unchanged.
  if (member == nullptr) return false;
  table.Bytes = buffer_;
  // Pos counts from the start of the whole buffer, not from the envelope table: a member 40 bytes
  // into the buffer gives 40. The parser's size limit keeps the difference within 32 bits.
  table.Pos = static_cast<uint32_t>(member - Data(buffer_));
  return true;
}

void FlatbuffersStream::Init(std::string_view buffer, uint32_t position) {
  table_ = reinterpret_cast<const fbs::FlatbuffersStream*>(Data(buffer) + position);
}

uint32_t FlatbuffersStream::CreatedAt() const { return table_->created_at(); }
uint64_t FlatbuffersStream::DeliveredAtEpochMs() const { return table_->delivered_at_epoch_ms(); }
std::string_view FlatbuffersStream::SenderIdBytes() const { return View(table_->sender_id()); }
std::string_view FlatbuffersStream::PayloadBytes() const { return View(table_->payload()); }
std::string_view FlatbuffersStream::DeviceTypeBytes() const { return View(table_->device_type()); }
std::string_view FlatbuffersStream::DeviceIdBytes() const { return View(table_->device_id()); }

// The arguments are views into the received buffer, so that buffer must stay alive until the new
// one has been written.
std::string FlatbuffersStream::ToBytes(const zelvar::FlatbuffersEnvelope& envelope) const {
  return FlatbuffersStreamToBytes(SenderIdBytes(), envelope.TopicBytes(), envelope.TxidBytes(),
                                  PayloadBytes(), CreatedAt(), envelope.MessageIdBytes(),
                                  DeviceTypeBytes(), DeviceIdBytes(), DeliveredAtEpochMs());
}

zelvar::FlatbuffersEnvelope GetRootAsFlatbuffersEnvelope(std::string_view buffer, uint32_t offset) {
  zelvar::FlatbuffersEnvelope envelope;
  // The root offset is stored relative to its own place, so offset is added to the value read
  // there. With offset 4 and a stored value of 16 the table starts at 20.
  envelope.Init(buffer,
                offset + flatbuffers::ReadScalar<flatbuffers::uoffset_t>(Data(buffer) + offset));
  return envelope;
}

std::string ByteSliceLiteral(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // "0xff, " is the widest element.
  out.reserve(8 + bytes.size() * 6);
  out += "[]byte{";
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed; the cast keeps the value in 0 to 255, so the shift below gives a
    // table index from 0 to 15.
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (i != 0) out += ", ";
    out += "0x";
    // The high digit is left out when it is zero: 0x05 becomes "0x5", 0x00 becomes "0x0" and 0xff
    // stays "0xff".
    if (b >= 0x10) out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  out += '}';
  return out;
}

Result<ParsedEnvelope> FlatbuffersEnvelopeFromBytes(std::string_view bytes) {
  if (bytes.empty()) {
    return {
        {},
        Error::Format("cannot serialize {} into message(empty message)", ByteSliceLiteral(bytes))};
  }
  // Three bytes, for example, stop here with their count in the description, before anything is
  // read from the buffer.
  if (bytes.size() < sizeof(flatbuffers::uoffset_t)) {
    return {{},
            Fault("buffer of " + std::to_string(bytes.size()) +
                  " bytes is shorter than its root offset")};
  }
  // This must come before the verifier is constructed, because its constructor asserts that the
  // size is below this limit.
  if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return {{}, Fault("buffer too large")};

  flatbuffers::Verifier verifier(Data(bytes), bytes.size());
  // Zero can serve as the failure value because the root offset itself occupies position 0, so no
  // table can start there.
  const flatbuffers::uoffset_t root = verifier.VerifyOffset(0);
  if (root == 0) return {{}, Fault("invalid root offset")};

  const auto* table = reinterpret_cast<const flatbuffers::Table*>(Data(bytes) + root);
  // This checks the table's vtable, which the field checks below read to find their slots, so it
  // has to come first. The fields are then checked one at a time, which lets each fault name the
  // field that failed.
  if (!table->VerifyTableStart(verifier)) return {{}, Fault("invalid envelope table")};
  if (!VerifyBytesField(verifier, *table, fbs::FlatbuffersEnvelope::VT_TXID)) {
    return {{}, Fault("invalid envelope txid")};
  }
  if (!VerifyBytesField(verifier, *table, fbs::FlatbuffersEnvelope::VT_TOPIC)) {
    return {{}, Fault("invalid envelope topic")};
  }
  // The last argument is the required alignment, 1 for a single byte. A missing type field passes
  // too.
  if (!table->VerifyField<uint8_t>(verifier, fbs::FlatbuffersEnvelope::VT_MESSAGE_TYPE, 1)) {
    return {{}, Fault("invalid envelope message type")};
  }
  // This proves just that the offset lands inside the buffer, not what lies there. A missing slot
  // also passes and is caught by the Message call below.
  if (!table->VerifyOffset(verifier, fbs::FlatbuffersEnvelope::VT_MESSAGE)) {
    return {{}, Fault("invalid envelope message offset")};
  }
  if (!VerifyBytesField(verifier, *table, fbs::FlatbuffersEnvelope::VT_MESSAGE_ID)) {
    return {{}, Fault("invalid envelope message id")};
  }
  // Undoes the nesting count that VerifyTableStart raised.
  verifier.EndTable();

  ParsedEnvelope parsed;
  parsed.envelope.Init(bytes, root);
  if (!parsed.envelope.Message(parsed.member)) {
    return {{}, Error::Format("cannot serialize {} into Message", ByteSliceLiteral(bytes))};
  }
  return {parsed, {}};
}

// The member type is not visible here, so the caller must have compared it with
// MessageFlatbuffersStream first, as StreamMessageFromBytes does.
Result<zelvar::FlatbuffersStream> FlatbuffersStreamFromMember(const Table& member) {
  const std::string_view bytes = member.Bytes;
  // The position is checked before it is used for pointer arithmetic. A default Table is refused
  // as well, since its Pos 0 is not below a size of 0.
  if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE || member.Pos >= bytes.size()) {
    return {{}, Fault("invalid stream table offset")};
  }
  flatbuffers::Verifier verifier(Data(bytes), bytes.size());
  const auto* table = reinterpret_cast<const fbs::FlatbuffersStream*>(Data(bytes) + member.Pos);
  if (!table->Verify(verifier)) return {{}, Fault("invalid stream table")};
  zelvar::FlatbuffersStream stream;
  stream.Init(bytes, member.Pos);
  return {stream, {}};
}

ByteVector CreateByteString(Builder& builder, std::string_view bytes) {
  // A FlatBuffers string and a byte vector share the same length-prefixed layout, so just the
  // offset's type changes. Call this before a table is started: the builder does not allow a
  // string to be created inside an open table.
  return ByteVector(builder.CreateString(bytes.data(), bytes.size()).o);
}

flatbuffers::uoffset_t FlatbuffersEnvelopeStart(Builder& builder) { return builder.StartTable(); }
void FlatbuffersEnvelopeAddTxid(Builder& builder, ByteVector txid) {
  builder.AddOffset(fbs::FlatbuffersEnvelope::VT_TXID, txid);
}
void FlatbuffersEnvelopeAddTopic(Builder& builder, ByteVector topic) {
  builder.AddOffset(fbs::FlatbuffersEnvelope::VT_TOPIC, topic);
}
void FlatbuffersEnvelopeAddMessageType(Builder& builder, uint8_t messageType) {
  // The last argument is the default. The builder skips a value equal to it, and a reader gets 0
  // for the missing field.
  builder.AddElement<uint8_t>(fbs::FlatbuffersEnvelope::VT_MESSAGE_TYPE, messageType, 0);
}
void FlatbuffersEnvelopeAddMessage(Builder& builder, flatbuffers::Offset<void> message) {
  // A null offset adds nothing, which leaves the slot absent, and FlatbuffersEnvelopeFromBytes
  // refuses such an envelope.
  builder.AddOffset(fbs::FlatbuffersEnvelope::VT_MESSAGE, message);
}
void FlatbuffersEnvelopeAddMessageId(Builder& builder, ByteVector messageId) {
  builder.AddOffset(fbs::FlatbuffersEnvelope::VT_MESSAGE_ID, messageId);
}
flatbuffers::Offset<fbs::FlatbuffersEnvelope> FlatbuffersEnvelopeEnd(Builder& builder,
                                                                     flatbuffers::uoffset_t start) {
  return flatbuffers::Offset<fbs::FlatbuffersEnvelope>(builder.EndTable(start));
}

flatbuffers::uoffset_t FlatbuffersStreamStart(Builder& builder) { return builder.StartTable(); }
void FlatbuffersStreamAddCreatedAt(Builder& builder, uint32_t createdAt) {
  // As with the message type, a zero is not stored and reads back as 0.
  builder.AddElement<uint32_t>(fbs::FlatbuffersStream::VT_CREATED_AT, createdAt, 0);
}
void FlatbuffersStreamAddSenderId(Builder& builder, ByteVector senderId) {
  builder.AddOffset(fbs::FlatbuffersStream::VT_SENDER_ID, senderId);
}
void FlatbuffersStreamAddPayload(Builder& builder, ByteVector payload) {
  builder.AddOffset(fbs::FlatbuffersStream::VT_PAYLOAD, payload);
}
void FlatbuffersStreamAddDeviceType(Builder& builder, ByteVector deviceType) {
  builder.AddOffset(fbs::FlatbuffersStream::VT_DEVICE_TYPE, deviceType);
}
void FlatbuffersStreamAddDeviceId(Builder& builder, ByteVector deviceId) {
  builder.AddOffset(fbs::FlatbuffersStream::VT_DEVICE_ID, deviceId);
}
void FlatbuffersStreamAddDeliveredAtEpochMs(Builder& builder, uint64_t deliveredAtEpochMs) {
  builder.AddElement<uint64_t>(fbs::FlatbuffersStream::VT_DELIVERED_AT_EPOCH_MS, deliveredAtEpochMs,
                               0);
}
flatbuffers::Offset<fbs::FlatbuffersStream> FlatbuffersStreamEnd(Builder& builder,
                                                                 flatbuffers::uoffset_t start) {
  return flatbuffers::Offset<fbs::FlatbuffersStream>(builder.EndTable(start));
}

// The message offset must come from this same builder, with its table already closed. The builder
// is finished here, so nothing more can be added to it afterwards.
std::string FlatbuffersEnvelopeToBytes(Builder& builder, std::string_view txid,
                                       std::string_view topic, flatbuffers::Offset<void> message,
                                       uint8_t messageType, std::string_view messageId) {
  const ByteVector txidVec = CreateByteString(builder, txid);
  const ByteVector topicVec = CreateByteString(builder, topic);
  const ByteVector messageIdVec = CreateByteString(builder, messageId);

  // All three vectors exist by now, so just their offsets are added while the table is open.
  // Readers find fields through the vtable, so the order of the Add calls does not matter to them.
  const flatbuffers::uoffset_t start = FlatbuffersEnvelopeStart(builder);
  FlatbuffersEnvelopeAddTxid(builder, txidVec);
  FlatbuffersEnvelopeAddTopic(builder, topicVec);
  FlatbuffersEnvelopeAddMessageType(builder, messageType);
  FlatbuffersEnvelopeAddMessage(builder, message);
  FlatbuffersEnvelopeAddMessageId(builder, messageIdVec);
  builder.Finish(FlatbuffersEnvelopeEnd(builder, start));

  // The copy is needed because the builder owns its memory. Passing the size keeps zero bytes
  // inside the buffer.
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

std::string FlatbuffersStreamToBytes(std::string_view senderId, std::string_view topic,
                                     std::string_view txid, std::string_view payload,
                                     uint32_t createdAt, std::string_view messageId,
                                     std::string_view deviceType, std::string_view deviceId,
                                     uint64_t deliveredAtEpochMs) {
  // Byte strings totalling 1080 bytes give a starting size of 1336. The sum affects allocation,
  // not correctness, since the builder can grow.
  Builder builder(senderId.size() + topic.size() + txid.size() + payload.size() + messageId.size() +
                  deviceType.size() + deviceId.size() + kLayoutOverhead);

  const ByteVector senderIdVec = CreateByteString(builder, senderId);
  const ByteVector payloadVec = CreateByteString(builder, payload);
  const ByteVector deviceTypeVec = CreateByteString(builder, deviceType);
  const ByteVector deviceIdVec = CreateByteString(builder, deviceId);

  const flatbuffers::uoffset_t start = FlatbuffersStreamStart(builder);
  FlatbuffersStreamAddSenderId(builder, senderIdVec);
  FlatbuffersStreamAddCreatedAt(builder, createdAt);
  FlatbuffersStreamAddPayload(builder, payloadVec);
  FlatbuffersStreamAddDeviceType(builder, deviceTypeVec);
  FlatbuffersStreamAddDeviceId(builder, deviceIdVec);
  FlatbuffersStreamAddDeliveredAtEpochMs(builder, deliveredAtEpochMs);
  const auto stream = FlatbuffersStreamEnd(builder, start);

  // Union() drops the table type from the offset, so the type number passed beside it is what
  // tells a reader how to interpret the member.
  return FlatbuffersEnvelopeToBytes(builder, txid, topic, stream.Union(), MessageFlatbuffersStream,
                                    messageId);
}

std::string FlatbuffersStreamAckToBytes(std::string_view txid, std::string_view topic,
                                        std::string_view messageId) {
  Builder builder(txid.size() + topic.size() + messageId.size() + kLayoutOverhead);
  // The empty vector still has a real, non-null offset, so the member slot is present.
  // FlatbuffersEnvelopeFromBytes therefore accepts an acknowledgement, and StreamMessageFromBytes
  // then turns it away by its type, 5.
  const ByteVector empty = CreateByteString(builder, {});
  return FlatbuffersEnvelopeToBytes(builder, txid, topic, flatbuffers::Offset<void>(empty.o),
                                    MessageFlatbuffersStreamAck, messageId);
}

}  // namespace lumatrace::messages::zelvar
