// The record types this server decodes, in one table: the name a device
// gives the type, the schema its payload is decoded with, and the way to
// hand a decoded payload to the handler of its type. The record (decoding),
// the logging back-end and the MQTT back-end all find a type here.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"

namespace lumatrace::telemetry {

enum class RecordKind : uint8_t { unknown, vehicleData, alerts, errors, connectivity };

struct RecordTypeRow {
  RecordKind kind;
  // The record type as the device names it (the envelope's topic).
  std::string_view name;
  const google::protobuf::Descriptor* (*schema)();
};

inline constexpr std::array<RecordTypeRow, 4> kRecordTypes = {{
    {RecordKind::vehicleData, "V", &::telemetry::vehicle_data::Payload::descriptor},
    {RecordKind::alerts, "alerts", &::telemetry::vehicle_alerts::VehicleAlerts::descriptor},
    {RecordKind::errors, "errors", &::telemetry::vehicle_error::VehicleErrors::descriptor},
    {RecordKind::connectivity, "connectivity",
     &::telemetry::vehicle_connectivity::VehicleConnectivity::descriptor},
}};

// The kind of a record type; unknown for a type whose payload is not decoded.
inline RecordKind KindOfType(std::string_view txType) {
  for (const auto& row : kRecordTypes) {
    if (row.name == txType) return row.kind;
  }
  return RecordKind::unknown;
}

// The kind of a decoded payload, told by its schema; unknown for none.
inline RecordKind KindOf(const google::protobuf::Message* message) {
  if (message == nullptr) return RecordKind::unknown;
  const google::protobuf::Descriptor* d = message->GetDescriptor();
  for (const auto& row : kRecordTypes) {
    if (row.schema() == d) return row.kind;
  }
  return RecordKind::unknown;
}

// What a handler gets for a payload of no known kind (or none at all).
struct UnknownPayload {};

// Calls `handler` with the payload as the message type of its kind, or with
// UnknownPayload; returns what the handler returns. A handler is one
// overload set with a case for every kind.
template <class Handler>
decltype(auto) VisitPayload(const google::protobuf::Message* message, Handler&& handler) {
  switch (KindOf(message)) {
    case RecordKind::vehicleData:
      return handler(static_cast<const ::telemetry::vehicle_data::Payload&>(*message));
    case RecordKind::alerts:
      return handler(static_cast<const ::telemetry::vehicle_alerts::VehicleAlerts&>(*message));
    case RecordKind::errors:
      return handler(static_cast<const ::telemetry::vehicle_error::VehicleErrors&>(*message));
    case RecordKind::connectivity:
      return handler(
          static_cast<const ::telemetry::vehicle_connectivity::VehicleConnectivity&>(*message));
    case RecordKind::unknown:
      break;
  }
  return handler(UnknownPayload{});
}

// The overload set of several lambdas, for VisitPayload.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace lumatrace::telemetry
