/*
 * Converts between envelope buffers and messages held as plain fields. Parsing runs in stages,
 * envelope, member type, then stream table, and the first failure ends it with an empty message
 * and that stage's error. Encoding hands either the parsed tables or the plain fields to the
 * zelvar writers.
 */
#include "messages/stream_message.h"

namespace lumatrace::messages {

Result<StreamMessage> StreamMessageFromBytes(std::string_view bytes) {
  auto parsed = zelvar::FlatbuffersEnvelopeFromBytes(bytes);
  if (!parsed.ok()) return {{}, std::move(parsed.err)};
  const zelvar::FlatbuffersEnvelope& envelope = parsed.value.envelope;

  if (envelope.MessageType() != zelvar::MessageFlatbuffersStream) {
    return {{},
            Error::Format("unable to load stream message({}) from topic: {}, type: {}",
                          envelope.TxidBytes(), envelope.TopicBytes(), envelope.MessageType())};
  }
  auto stream = zelvar::FlatbuffersStreamFromMember(parsed.value.member);
  if (!stream.ok()) return {{}, std::move(stream.err)};
  const zelvar::FlatbuffersStream& fsm = stream.value;

  StreamMessage message;
  message.fsm = fsm;
  message.envelope = envelope;
  message.MessageTopic = envelope.TopicBytes();
  message.TXID = envelope.TxidBytes();
  message.SenderID = fsm.SenderIdBytes();
  message.DeviceType = fsm.DeviceTypeBytes();
  message.DeviceID = fsm.DeviceIdBytes();
  message.DeliveredAtEpochMs = fsm.DeliveredAtEpochMs();
  message.CreatedAt = fsm.CreatedAt();
  message.Payload = fsm.PayloadBytes();
  message.EnvMessageID = envelope.MessageIdBytes();
  return {message, {}};
}

std::string StreamMessage::ToBytes() const {
  // Both handles are needed: the stream table holds no topic, transaction id or message id, so
  // these come from the envelope. Resetting either one switches encoding to the fields.
  if (fsm && envelope) return fsm->ToBytes(*envelope);
  return zelvar::FlatbuffersStreamToBytes(SenderID, MessageTopic, TXID, Payload, CreatedAt,
                                          EnvMessageID, DeviceType, DeviceID, DeliveredAtEpochMs);
}

void StreamMessage::SetDeliveredAt(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  // Integer division drops the remainder, so 1,999,999 ns after the epoch is stored as 1.
  DeliveredAtEpochMs = static_cast<uint64_t>(ns.count() / 1'000'000);
}

std::string StreamAckMessage::ToBytes() const {
  return zelvar::FlatbuffersStreamAckToBytes(TXID, MessageTopic, MessageID);
}

}  // namespace lumatrace::messages
