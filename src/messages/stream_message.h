// StreamMessage: a decoded stream envelope as plain fields that the server
// reads and edits, and StreamAckMessage, the acknowledgement.
//
// The byte fields are views. A message parsed by StreamMessageFromBytes views
// the received buffer, which must outlive it; a message built from fields
// views whatever the caller assigned, which must outlive the ToBytes call.
// Nothing is copied until ToBytes writes the new buffer.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "messages/zelvar/zelvar.h"

namespace lumatrace::messages {

// A malformed received buffer; see zelvar::DecodingFault.
using DecodingFault = zelvar::DecodingFault;

struct StreamMessage {
  // The parsed tables, set by StreamMessageFromBytes. While fsm is set,
  // ToBytes re-encodes from them and ignores the fields below; a caller that
  // edits the fields of a parsed message resets fsm first.
  std::optional<zelvar::FlatbuffersStream> fsm;
  std::optional<zelvar::FlatbuffersEnvelope> envelope;

  std::string_view MessageTopic;
  std::string_view TXID;
  std::string_view SenderID;
  std::string_view DeviceType;
  std::string_view DeviceID;
  uint64_t DeliveredAtEpochMs = 0;
  uint32_t CreatedAt = 0;
  std::string_view Payload;
  std::string_view EnvMessageID;

  // A new envelope buffer (member type 4). Cannot fail.
  std::string ToBytes() const;

  // Milliseconds since the Unix epoch, truncated.
  void SetDeliveredAt(std::chrono::system_clock::time_point at);

  std::string_view Topic() const { return MessageTopic; }
};

// Errors: those of zelvar::FlatbuffersEnvelopeFromBytes, "unable to load
// stream message(<txid>) from topic: <topic>, type: <n>" when the member is
// not a stream, and a DecodingFault for a malformed stream member.
Result<StreamMessage> StreamMessageFromBytes(std::string_view bytes);
// The result would view a temporary that dies at the end of the call.
template <typename T>
requires std::same_as<T, std::string> Result<StreamMessage> StreamMessageFromBytes(T&& bytes)
= delete;

struct StreamAckMessage {
  std::string_view TXID;
  std::string_view MessageTopic;
  std::string_view MessageID;

  // An acknowledgement envelope (member type 5).
  std::string ToBytes() const;
};

}  // namespace lumatrace::messages
