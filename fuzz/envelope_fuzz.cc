// Feeds arbitrary bytes to the envelope and stream-message readers, reads
// every byte of whatever they accept (so that a view reaching outside the
// input is caught by the sanitizers) and checks that re-encoding an accepted
// message gives a buffer that reads back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messages/stream_message.h"
#include "messages/zelvar/zelvar.h"

namespace {

using namespace lumatrace::messages;

volatile uint8_t sink;

void Touch(std::string_view bytes) {
  uint8_t acc = 0;
  for (char c : bytes) acc ^= static_cast<uint8_t>(c);
  sink = acc;
}

void Require(bool ok) {
  if (!ok) std::abort();
}

bool SameFields(const StreamMessage& a, const StreamMessage& b) {
  return a.MessageTopic == b.MessageTopic && a.TXID == b.TXID && a.SenderID == b.SenderID &&
         a.DeviceType == b.DeviceType && a.DeviceID == b.DeviceID &&
         a.DeliveredAtEpochMs == b.DeliveredAtEpochMs && a.CreatedAt == b.CreatedAt &&
         a.Payload == b.Payload && a.EnvMessageID == b.EnvMessageID;
}

void FuzzEnvelope(std::string_view in) {
  auto parsed = zelvar::FlatbuffersEnvelopeFromBytes(in);
  if (!parsed.ok()) {
    Require(!parsed.err.message().empty());
    return;
  }
  const zelvar::FlatbuffersEnvelope& envelope = parsed.value.envelope;
  Touch(envelope.TxidBytes());
  Touch(envelope.TopicBytes());
  Touch(envelope.MessageIdBytes());
  Require(parsed.value.member.Pos < in.size());

  if (envelope.MessageType() == zelvar::MessageFlatbuffersStreamAck) {
    const std::string ack =
        StreamAckMessage{envelope.TxidBytes(), envelope.TopicBytes(), envelope.MessageIdBytes()}
            .ToBytes();
    auto again = zelvar::FlatbuffersEnvelopeFromBytes(ack);
    Require(again.ok() && again.value.envelope.TxidBytes() == envelope.TxidBytes() &&
            again.value.envelope.MessageType() == zelvar::MessageFlatbuffersStreamAck);
  }
  if (envelope.MessageType() != zelvar::MessageFlatbuffersStream) return;

  auto stream = zelvar::FlatbuffersStreamFromMember(parsed.value.member);
  if (!stream.ok()) {
    Require(stream.err.As<DecodingFault>() != nullptr);
    return;
  }
  Touch(stream.value.SenderIdBytes());
  Touch(stream.value.PayloadBytes());
  Touch(stream.value.DeviceTypeBytes());
  Touch(stream.value.DeviceIdBytes());
}

void FuzzStreamMessage(std::string_view in) {
  auto parsed = StreamMessageFromBytes(in);
  if (!parsed.ok()) return;
  StreamMessage& message = parsed.value;

  const std::string fromTables = message.ToBytes();
  auto again = StreamMessageFromBytes(fromTables);
  Require(again.ok() && SameFields(again.value, message));

  // Encoding from the fields must give what encoding from the tables gave.
  message.fsm.reset();
  Require(message.ToBytes() == fromTables);

  // The server's own re-encoding with a delivery time stamped.
  message.DeliveredAtEpochMs = 1700000000000ULL;
  const std::string stampedBytes = message.ToBytes();
  auto stamped = StreamMessageFromBytes(stampedBytes);
  Require(stamped.ok() && SameFields(stamped.value, message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  FuzzEnvelope(in);
  FuzzStreamMessage(in);
  return 0;
}
