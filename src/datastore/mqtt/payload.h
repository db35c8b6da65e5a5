// How the decoded messages of records become the JSON values published on
// each vehicle's topic tree: one value per vehicle-data field, one object per
// alert, error and connectivity event.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/mqtt/json.h"

namespace google::protobuf {
class Message;
class Timestamp;
}  // namespace google::protobuf

namespace telemetry::vehicle_data {
class Payload;
class Value;
}  // namespace telemetry::vehicle_data
namespace telemetry::vehicle_alerts {
class VehicleAlert;
}
namespace telemetry::vehicle_error {
class VehicleError;
}
namespace telemetry::vehicle_connectivity {
class VehicleConnectivity;
}

namespace lumatrace::datastore::mqtt {

// The name of a datum's key, or its number in decimal for a key this build
// does not know.
std::string fieldName(int key);

// Field name to value, in the order the names first appear; a later datum of
// the same name replaces the value of an earlier one.
std::vector<std::pair<std::string, JsonValue>> payloadToMap(
    const ::telemetry::vehicle_data::Payload& payload);

// One datum's value. A datum without a value (null here) gives null.
JsonValue getDatumValue(const ::telemetry::vehicle_data::Value* value);

// Any message by reflection: its populated fields under their schema names;
// with `unwrap`, an object of one entry gives that entry's value. Null for a
// null message.
JsonValue getProtoValue(const google::protobuf::Message* message, bool unwrap);

JsonValue vehicleAlertToMqttMap(const ::telemetry::vehicle_alerts::VehicleAlert& alert);
JsonValue vehicleErrorToMqttMap(const ::telemetry::vehicle_error::VehicleError& error);
JsonValue vehicleConnectivityToMqttMap(
    const ::telemetry::vehicle_connectivity::VehicleConnectivity& connectivity);

// UTC to the whole second, e.g. "2024-05-01T10:00:00Z".
std::string formatTimestamp(const google::protobuf::Timestamp& ts);

}  // namespace lumatrace::datastore::mqtt
