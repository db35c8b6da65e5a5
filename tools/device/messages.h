// Building the messages a device sends and reading the server's replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lumatrace::clients::device {

// The envelope fields a device chooses.
struct EnvelopeFields {
  std::string vin;  // device id of the sender
  std::string deviceType = "vehicle_device";
  std::string senderId;  // "<deviceType>.<vin>" when empty
  std::string txid;
  std::string topic;  // record type: "V", "alerts", "errors", ...
  std::string messageId;
  uint32_t createdAt = 0;  // Unix seconds; now when 0
};

// A stream envelope (member type 4) carrying `payload`.
std::string BuildStreamEnvelope(const EnvelopeFields& fields, std::string_view payload);

// Built-in realistic payloads (protobuf bytes). The "V" sample holds 20
// datums: a location string, doubles, ints, a bool, a string and an enum.
std::string SampleVehicleData(std::string_view vin, uint32_t createdAt);
std::string SampleVehicleAlerts(std::string_view vin, uint32_t createdAt);
std::string SampleVehicleErrors(std::string_view vin, uint32_t createdAt);
// The sample payload for a record type; an error for a type without one.
Result<std::string> SamplePayload(std::string_view topic, std::string_view vin, uint32_t createdAt);

// A payload from the proto3 JSON form of the record type's message, e.g. for
// "V": {"data":[{"key":"VehicleSpeed","value":{"doubleValue":12.5}}]}.
Result<std::string> PayloadFromJSON(std::string_view topic, std::string_view json);

// One record of a description file.
struct RecordDescription {
  std::string topic;
  std::string payload;  // protobuf bytes
};

// A description file: {"vin": "...", "records": [{"topic": "V", "payload": {...}}, ...]};
// a record without "payload" takes the built-in sample of its topic.
struct DeviceDescription {
  std::string vin;
  std::vector<RecordDescription> records;
};
Result<DeviceDescription> ParseDescription(std::string_view json, uint32_t createdAt);

// What a reply from the server says.
struct Reply {
  enum class Kind { kAck, kError, kOther };
  Kind kind = Kind::kOther;
  std::string txid;
  std::string topic;
  std::string messageId;
  std::string text;  // error replies: the error text
  uint8_t messageType = 0;
};

// Reads an acknowledgement (type 5) or an error reply (type 4, text in the
// payload). Bounds-checked: hostile bytes give an error, never a crash.
Result<Reply> DecodeReply(std::string_view bytes);

}  // namespace lumatrace::clients::device
