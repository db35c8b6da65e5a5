// The JSON form of decoded records: the proto3 JSON mapping with every
// unpopulated field written out (defaults, null for unset messages, [] and
// {}), members in declaration order. Consumers of "transmit_decoded_records"
// rely on every member being present, which the protobuf library's printer
// does not do; walking reflection with cached per-type plans is also far
// faster than that printer.
#pragma once

#include <string>

#include "common/error.h"

namespace google::protobuf {
class Message;
}

namespace lumatrace::telemetry {

// Appends the JSON form of `message` to `out`. On failure (a timestamp outside
// the years 0001 to 9999, or nanos outside 0..999999999) `out` holds the text
// written up to the fault.
Error AppendMessageJSON(const google::protobuf::Message& message, std::string& out);

Result<std::string> MessageToJSON(const google::protobuf::Message& message);

}  // namespace lumatrace::telemetry
