// Reading and writing the envelope buffers exchanged with devices.
//
// Reading: FlatbuffersEnvelopeFromBytes is the only entry for bytes received
// from the network. It bounds-checks the envelope table and its fields; the
// member is checked only once its type is known (FlatbuffersStreamFromMember),
// because an acknowledgement's member slot points at a byte vector, not a
// table, and such envelopes must still reach the caller as "not a stream".
// Every malformed buffer comes back as an Error whose detail is a
// DecodingFault; nothing reads outside the input.
//
// Handles and byte views returned by the readers point into the input buffer,
// which must outlive them and should start at an 8-byte aligned address (any
// heap allocation does): scalars are read in place, without copying.
//
// Writing: the writers lay out every byte vector like a FlatBuffers string
// (present also when empty, one uncounted zero byte after the data), omit zero
// scalars and build the member and its envelope in one builder, so a reply is
// one buffer that any reader of the schema accepts.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "messages/zelvar/zelvar_generated.h"

namespace lumatrace::messages::zelvar {

// Union type values of the envelope's Message slot.
inline constexpr uint8_t MessageNONE = 0;
inline constexpr uint8_t MessageFlatbuffersStream = 4;
inline constexpr uint8_t MessageFlatbuffersStreamAck = 5;

// A malformed buffer: an offset, length or table position outside the input,
// or an input too short to hold a root offset. The message is a short
// description of what was wrong. Recognised by type: err.As<DecodingFault>().
class DecodingFault : public ErrorDetail {
 public:
  explicit DecodingFault(std::string description) : ErrorDetail(std::move(description)) {}
};

// A position inside a buffer: where a union member (or any table) starts.
struct Table {
  std::string_view Bytes;
  uint32_t Pos = 0;
};

class FlatbuffersEnvelope {
 public:
  FlatbuffersEnvelope() = default;

  // Points the handle at the table at position inside buffer. Unchecked: for
  // buffers that were verified or written by this process.
  void Init(std::string_view buffer, uint32_t position);

  std::string_view TxidBytes() const;
  std::string_view TopicBytes() const;
  std::string_view MessageIdBytes() const;
  uint8_t MessageType() const;
  // Points table at the member; false when the slot is absent.
  bool Message(Table& table) const;

  bool valid() const { return table_ != nullptr; }
  const fbs::FlatbuffersEnvelope* raw() const { return table_; }

 private:
  std::string_view buffer_;
  const fbs::FlatbuffersEnvelope* table_ = nullptr;
};

class FlatbuffersStream {
 public:
  FlatbuffersStream() = default;

  // Unchecked, like FlatbuffersEnvelope::Init.
  void Init(std::string_view buffer, uint32_t position);

  uint32_t CreatedAt() const;
  uint64_t DeliveredAtEpochMs() const;
  std::string_view SenderIdBytes() const;
  std::string_view PayloadBytes() const;
  std::string_view DeviceTypeBytes() const;
  std::string_view DeviceIdBytes() const;

  // Re-encodes this stream with the routing fields of envelope into a new
  // buffer (FlatbuffersStreamToBytes of the read values).
  std::string ToBytes(const FlatbuffersEnvelope& envelope) const;

  bool valid() const { return table_ != nullptr; }

 private:
  const fbs::FlatbuffersStream* table_ = nullptr;
};

// Root access without checks, for buffers written by this process.
FlatbuffersEnvelope GetRootAsFlatbuffersEnvelope(std::string_view buffer, uint32_t offset = 0);

struct ParsedEnvelope {
  FlatbuffersEnvelope envelope;
  // Position of the member; not checked against the member type.
  Table member;
};

// Parses a received buffer. Errors: "cannot serialize []byte{} into
// message(empty message)" for an empty input, "cannot serialize []byte{...}
// into Message" when the member slot is absent, a DecodingFault for a
// malformed envelope.
Result<ParsedEnvelope> FlatbuffersEnvelopeFromBytes(std::string_view bytes);
// The result would view a temporary that dies at the end of the call.
template <typename T>
requires std::same_as<T, std::string> Result<ParsedEnvelope> FlatbuffersEnvelopeFromBytes(T&& bytes)
= delete;

// Takes the member of a parsed envelope as a stream table, after checking the
// table and its fields against the buffer; a DecodingFault otherwise.
Result<FlatbuffersStream> FlatbuffersStreamFromMember(const Table& member);

// The input as a source-style byte-slice literal: []byte{0x1, 0x2, 0xff}.
std::string ByteSliceLiteral(std::string_view bytes);

// Builder helpers, one per table and field. Start opens a table and returns
// the mark that End needs; End closes it.
using Builder = flatbuffers::FlatBufferBuilder;
using ByteVector = flatbuffers::Offset<flatbuffers::Vector<uint8_t>>;

// A byte vector laid out like a string: present also when empty, followed by
// one zero byte that its length does not count.
ByteVector CreateByteString(Builder& builder, std::string_view bytes);

flatbuffers::uoffset_t FlatbuffersEnvelopeStart(Builder& builder);
void FlatbuffersEnvelopeAddTxid(Builder& builder, ByteVector txid);
void FlatbuffersEnvelopeAddTopic(Builder& builder, ByteVector topic);
void FlatbuffersEnvelopeAddMessageType(Builder& builder, uint8_t messageType);
void FlatbuffersEnvelopeAddMessage(Builder& builder, flatbuffers::Offset<void> message);
void FlatbuffersEnvelopeAddMessageId(Builder& builder, ByteVector messageId);
flatbuffers::Offset<fbs::FlatbuffersEnvelope> FlatbuffersEnvelopeEnd(Builder& builder,
                                                                     flatbuffers::uoffset_t start);

flatbuffers::uoffset_t FlatbuffersStreamStart(Builder& builder);
void FlatbuffersStreamAddCreatedAt(Builder& builder, uint32_t createdAt);
void FlatbuffersStreamAddSenderId(Builder& builder, ByteVector senderId);
void FlatbuffersStreamAddPayload(Builder& builder, ByteVector payload);
void FlatbuffersStreamAddDeviceType(Builder& builder, ByteVector deviceType);
void FlatbuffersStreamAddDeviceId(Builder& builder, ByteVector deviceId);
void FlatbuffersStreamAddDeliveredAtEpochMs(Builder& builder, uint64_t deliveredAtEpochMs);
flatbuffers::Offset<fbs::FlatbuffersStream> FlatbuffersStreamEnd(Builder& builder,
                                                                 flatbuffers::uoffset_t start);

// Finishes builder with an envelope around an already built member and
// returns the buffer (no identifier, no size prefix).
std::string FlatbuffersEnvelopeToBytes(Builder& builder, std::string_view txid,
                                       std::string_view topic, flatbuffers::Offset<void> message,
                                       uint8_t messageType, std::string_view messageId);

// A complete stream envelope (member type 4). Mind the argument order.
std::string FlatbuffersStreamToBytes(std::string_view senderId, std::string_view topic,
                                     std::string_view txid, std::string_view payload,
                                     uint32_t createdAt, std::string_view messageId,
                                     std::string_view deviceType, std::string_view deviceId,
                                     uint64_t deliveredAtEpochMs);

// An acknowledgement envelope (member type 5) whose member slot points at an
// empty byte vector.
std::string FlatbuffersStreamAckToBytes(std::string_view txid, std::string_view topic,
                                        std::string_view messageId);

}  // namespace lumatrace::messages::zelvar
