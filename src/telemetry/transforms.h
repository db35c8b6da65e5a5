// Fixed corrections applied to decoded payloads before they go on: vehicles
// in the field send locations as text, numbers as scientific-notation text
// and alert times in milliseconds, and consumers expect none of these.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_data.pb.h"

namespace lumatrace::telemetry {

// Reads "(<lat> <N|S>, <lon> <E|W>)". South and west give negative values.
Result<::telemetry::vehicle_data::LocationValue> ParseLocation(std::string_view text);

// Replaces the text of the first Location datum by the parsed location; a text
// that does not parse stays as it is. Later Location data are not looked at.
void transformLocation(::telemetry::vehicle_data::Payload& payload);

// Rewrites string values in scientific notation as fixed-point text with five
// decimals, after rounding to the nearest 32-bit float.
void transformScientificNotation(::telemetry::vehicle_data::Payload& payload);

// The fixed-point form of one value text, when transformScientificNotation
// rewrites it: false for texts it leaves as they are.
bool rewriteScientificNotation(std::string_view text, std::string& fixed);

// True when `text` is entirely a decimal number with a fraction point and an
// exponent: ^[+-]?(\d*\.\d+|\d+\.\d*)([eE][+-]?\d+)$ with ASCII digits.
bool isScientificNotation(std::string_view text);

// Converts the start and end times of every alert from milliseconds where
// needed (see convertTimestamp).
void transformTimestamp(::telemetry::vehicle_alerts::VehicleAlerts& alerts);

// Seconds fields of 315,576,000,000 or more (ten thousand years) cannot be
// seconds; they hold Unix milliseconds and are converted.
void convertTimestamp(google::protobuf::Timestamp& timestamp);

}  // namespace lumatrace::telemetry
