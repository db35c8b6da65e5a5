// A Record is one received message on its way to the back-ends; the
// per-connection BinarySerializer (telemetry/serializer.h) builds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "logger/logger.h"
#include "telemetry/producer.h"

namespace google::protobuf {
class Message;
}

namespace lumatrace::telemetry {

// "can't process message, size above 1mb"; compared by identity.
extern const Error ErrMessageTooLarge;

// The envelope does not hold a stream message. Recognised by type:
// err.As<UnknownMessageType>().
class UnknownMessageType : public ErrorDetail {
 public:
  UnknownMessageType(std::string bytes, std::string txid, uint8_t guessedType);
  std::string Bytes;
  std::string Txid;
  uint8_t GuessedType = 0;
};

// Identity of one connection.
struct RequestIdentity {
  std::string DeviceID;
  std::string SenderID;  // device type + "." + device id
  std::string DeviceClientVersion;
};

class BinarySerializer;

class Record : public std::enable_shared_from_this<Record> {
 public:
  int64_t ReceivedTimestamp = 0;  // Unix ms
  // The connection's serializer, not owned: records outlive their
  // connection inside back-ends that batch, and owning it would tie the
  // dispatch rules (and so every producer) to each kept record. It is valid
  // while the connection's SocketManager lives, which owns it; only the
  // connection's own code and the acknowledgement task, through that
  // manager, use it (Ack, Error, Dispatch). Back-ends never do.
  const BinarySerializer* Serializer = nullptr;
  // The generation of the connection that made the record (see
  // BinarySerializer::Generation): unlike the serializer's address, it is
  // never given to another connection.
  uint64_t ConnectionGeneration = 0;
  std::string SocketID;
  int64_t Timestamp = 0;
  std::string Txid;
  std::string TxType;
  std::string DeviceClientVersion;
  int64_t Version = 0;
  std::string Vin;
  // Fixed once NewRecord returns: the decoded message may be read from it on
  // first use.
  std::string PayloadBytes;
  std::optional<std::string> RawBytes;
  // The server's "transmit_decoded_records" setting, copied per record: when
  // on, PayloadBytes holds the JSON form instead of protobuf bytes.
  bool transmitDecodedRecords = false;

  std::string Ack() const;
  std::string Error(const lumatrace::Error& err) const;

  std::map<std::string, std::string> Metadata() const;
  // The same attributes one by one, as (key, value): for a back-end that
  // builds them straight into a message of its own without the map.
  template <typename F>
  void VisitMetadata(F&& visit) const {
    visit("vin", std::string(Vin));
    visit("receivedat", std::to_string(ReceivedTimestamp));
    visit("timestamp", std::to_string(Timestamp));
    visit("txid", std::string(Txid));
    visit("txtype", std::string(TxType));
    visit("version", std::to_string(Version));
    visit("device_client_version", std::string(DeviceClientVersion));
  }
  std::string_view Payload() const { return PayloadBytes; }
  std::string_view Raw() const {
    return RawBytes ? std::string_view(*RawBytes) : std::string_view();
  }
  size_t Length() const { return PayloadBytes.size(); }
  // 0 for a record that never got its envelope bytes.
  size_t LengthRawBytes() const;
  // The re-encoded envelope; the error "record_RawBytes_blank" for a record
  // that never got one (a back-end reports it under that name).
  Result<std::string> Encode() const;
  int SignalsCount() const;
  // The decoded payload, or null for a type that is not decoded. A "V"
  // record may decode it on the first call; any thread may make that call.
  const google::protobuf::Message* GetProtoMessage() const;
  Result<std::string> GetJSONPayload() const;

  // Decodes the payload of the four known record types, corrects it, gives it
  // the connection's vin and re-encodes it; then, with transmitDecodedRecords,
  // replaces the payload by its JSON form.
  lumatrace::Error applyRecordTransforms();
  lumatrace::Error applyProtoRecordTransforms();
  // The decoded message in JSON; "{}" for a record without one.
  Result<std::string> toJSON() const;

  // The decoded message and the arena that owns it.
  struct State;
  std::shared_ptr<State> state_;
};

// Builds a record from one received binary message. The record is always
// returned, also together with an error, so that the caller can log and
// answer with its Txid and TxType.
Result<std::shared_ptr<Record>> NewRecord(const std::shared_ptr<const BinarySerializer>& serializer,
                                          std::string_view message, std::string_view socketID,
                                          bool transmitDecodedRecords);

// namespace + "_" + record type.
std::string BuildTopicName(std::string_view ns, std::string_view recordType);

}  // namespace lumatrace::telemetry
