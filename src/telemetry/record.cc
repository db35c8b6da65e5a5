/*
 * Turns one received message into a Record with a corrected, re-encoded payload and answers later
 * questions about it. NewRecord checks the size, lets the serializer open the envelope, then runs
 * the transforms, which choose a decoder by TxType and replace PayloadBytes, at the end with JSON
 * if decoded records are wanted. The decoded message stays in state_, on its own arena, for
 * GetProtoMessage, SignalsCount and toJSON. A "V" record may put off that decoding until first
 * use, so its PayloadBytes must not change before then.
 */
#include "telemetry/record.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include <memory>
#include <mutex>
#include <optional>

#include "messages/stream_message.h"
#include "telemetry/json.h"
#include "telemetry/record_types.h"
#include "telemetry/serializer.h"
#include "telemetry/transforms.h"
#include "telemetry/vehicle_data_wire.h"

namespace lumatrace::telemetry {

namespace vd = ::telemetry::vehicle_data;
namespace va = ::telemetry::vehicle_alerts;
namespace ve = ::telemetry::vehicle_error;
namespace vc = ::telemetry::vehicle_connectivity;

// The decoded message lives on an arena of its own whose first block is large
// enough for a typical payload, so decoding costs one allocation for all of
// its messages instead of one per sub-message. The block is taken only when
// something is decoded.
//
// A "V" payload corrected on the wire (see vehicle_data_wire.h) is decoded
// only when someone asks for the message: most back-ends send the bytes and
// never look at it. Its bytes are known to decode, so that cannot fail.
struct Record::State {
  static constexpr size_t kFirstBlockSize = 4096;

  // Builds the block and the arena on the first call and returns the same arena afterwards. It
  // takes no lock: decode calls it on a state nobody else holds yet, GetProtoMessage inside
  // call_once.
  google::protobuf::Arena& Arena() {
    if (!arena) {
      block = std::make_unique_for_overwrite<char[]>(kFirstBlockSize);
      google::protobuf::ArenaOptions o;
      o.initial_block = block.get();
      o.initial_block_size = kFirstBlockSize;
      arena.emplace(o);
    }
    return *arena;
  }

  // Declared before the arena, which must go first.
  std::unique_ptr<char[]> block;
  std::optional<google::protobuf::Arena> arena;
  // Points into the arena, so it is valid as long as this State; null until a lazy payload has
  // been parsed.
  const google::protobuf::Message* message = nullptr;

  bool lazy = false;
  std::once_flag decoded;
  int signals = 0;
};

namespace {

// Measured on the whole envelope: 1,000,000 bytes still pass, 1,000,001 are refused.
constexpr size_t kMaxMessageSize = 1'000'000;

// If parsing fails, the record keeps its received bytes and gets no state_. If only the
// re-encoding fails, state_ is already set when the error is returned.
template <typename T>
lumatrace::Error decode(Record& record, void (*transform)(T&)) {
  auto state = std::make_shared<Record::State>();
  T* message = google::protobuf::Arena::CreateMessage<T>(&state->Arena());
  if (!message->ParseFromString(record.PayloadBytes)) {
    return lumatrace::Error::Format("cannot parse {} payload as {}", record.TxType,
                                    T::descriptor()->full_name());
  }
  message->set_vin(record.Vin);
  if (transform) transform(*message);
  // Serialising into the received payload's string reuses its buffer.
  const bool serialized = message->SerializeToString(&record.PayloadBytes);
  state->message = message;
  record.state_ = std::move(state);
  if (!serialized) {
    return lumatrace::Error::Format("cannot serialize {} payload", record.TxType);
  }
  return {};
}

// A location string that parses becomes a location_value, which the second step skips because it
// looks only at strings: "(37.5 N, 122.25 W)" turns into 37.5 and -122.25, whereas a string
// "1.5e3" turns into "1500.00000".
void transformVehicleData(vd::Payload& payload) {
  transformLocation(payload);
  transformScientificNotation(payload);
}

}  // namespace

Result<std::shared_ptr<Record>> NewRecord(const std::shared_ptr<const BinarySerializer>& serializer,
                                          std::string_view message, std::string_view socketID,
                                          bool transmitDecodedRecords) {
  if (message.size() > kMaxMessageSize) {
    // Nothing is parsed here, so Txid, TxType and RawBytes stay unset; the serializer is set all
    // the same, so that Ack and Error can still write a reply.
    auto record = std::make_shared<Record>();
    record->Serializer = serializer.get();
    record->ConnectionGeneration = serializer->Generation();
    record->transmitDecodedRecords = transmitDecodedRecords;
    return {std::move(record), ErrMessageTooLarge};
  }
  auto result = serializer->Deserialize(message, socketID);
  // Deserialize returns a record on its error paths too, so value is never null here.
  result.value->transmitDecodedRecords = transmitDecodedRecords;
  if (!result.ok()) return result;
  result.err = result.value->applyRecordTransforms();
  return result;
}

lumatrace::Error Record::applyRecordTransforms() {
  if (lumatrace::Error err = applyProtoRecordTransforms()) return err;
  if (!transmitDecodedRecords) return {};
  // toJSON must finish before PayloadBytes is replaced: a lazy record parses those bytes here, and
  // later calls find the message already made. A type that is not decoded ends up with the payload
  // "{}".
  auto json = toJSON();
  PayloadBytes = std::move(json.value);
  return json.err;
}

lumatrace::Error Record::applyProtoRecordTransforms() {
  switch (KindOfType(TxType)) {
    case RecordKind::vehicleData: {
      std::string corrected;
      int dataCount = 0;
      // On success the corrected bytes and the signal count are enough for now, which saves the
      // parse; otherwise the full decode below takes over and reports a payload it cannot parse.
      if (rewriteVehicleDataWire(PayloadBytes, Vin, corrected, dataCount)) {
        auto state = std::make_shared<State>();
        state->lazy = true;
        state->signals = dataCount;
        PayloadBytes.swap(corrected);
        state_ = std::move(state);
        return {};
      }
      return decode<vd::Payload>(*this, &transformVehicleData);
    }
    case RecordKind::alerts:
      return decode<va::VehicleAlerts>(*this, &transformTimestamp);
    case RecordKind::errors:
      return decode<ve::VehicleErrors>(*this, nullptr);
    case RecordKind::connectivity:
      return decode<vc::VehicleConnectivity>(*this, nullptr);
    case RecordKind::unknown:
      break;
  }
  return {};
}

Result<std::string> Record::toJSON() const {
  const google::protobuf::Message* message = GetProtoMessage();
  if (message == nullptr) return {"{}", {}};
  Result<std::string> result;
  // The JSON form of a typical payload is two to three times its size.
  result.value.reserve(PayloadBytes.size() * 3 + 64);
  result.err = AppendMessageJSON(*message, result.value);
  return result;
}

Result<std::string> Record::GetJSONPayload() const {
  if (transmitDecodedRecords) return {PayloadBytes, {}};
  return toJSON();
}

const google::protobuf::Message* Record::GetProtoMessage() const {
  if (!state_) return nullptr;
  if (state_->lazy) {
    // Concurrent first callers wait until one of them has built the arena and the message, then
    // all read the same pointer. A parse that fails leaves it null and is not tried again.
    std::call_once(state_->decoded, [this] {
      auto* payload = google::protobuf::Arena::CreateMessage<vd::Payload>(&state_->Arena());
      if (payload->ParseFromString(PayloadBytes)) state_->message = payload;
    });
  }
  return state_->message;
}

int Record::SignalsCount() const {
  // Answers from the stored count, so asking for it does not force a lazy payload to be decoded.
  // Other types are counted from the message; errors, connectivity and undecoded types give 0.
  if (state_ && state_->lazy) return state_->signals;
  return VisitPayload(GetProtoMessage(),
                      Overloaded{[](const vd::Payload& p) { return p.data_size(); },
                                 [](const va::VehicleAlerts& a) { return a.alerts_size(); },
                                 [](const auto&) { return 0; }});
}

std::string Record::Ack() const { return Serializer ? Serializer->Ack(*this) : std::string(); }

std::string Record::Error(const lumatrace::Error& err) const {
  return Serializer ? Serializer->Error(err, *this) : std::string();
}

std::map<std::string, std::string> Record::Metadata() const {
  std::map<std::string, std::string> out;
  VisitMetadata([&](const char* key, std::string value) { out.emplace(key, std::move(value)); });
  return out;
}

size_t Record::LengthRawBytes() const { return RawBytes ? RawBytes->size() : 0; }

Result<std::string> Record::Encode() const {
  // Tests for presence, not length: an envelope that is present but empty is returned without an
  // error.
  if (!RawBytes) return {std::string(), lumatrace::Error("record_RawBytes_blank")};
  return {*RawBytes, {}};
}

}  // namespace lumatrace::telemetry
