// The fast path for "V" payloads. Almost every payload a vehicle sends is in
// the protobuf library's own canonical layout (fields in number order, no
// defaults written, minimal varints, no unknown fields); for those, decoding
// the whole message only to write it out again with two small edits is most
// of the cost of a record. This pass checks such a payload on the wire and
// applies the vin, location and scientific-notation corrections in place,
// producing exactly the bytes the full decode, transform and re-encode would.
// Anything outside that layout is refused, and the caller then takes the full
// path, so the result never depends on which path ran.
#pragma once

#include <string>
#include <string_view>

namespace lumatrace::telemetry {

// On success `out` holds the corrected payload and `dataCount` its number of
// data entries. False leaves both unspecified.
bool rewriteVehicleDataWire(std::string_view payload, std::string_view vin, std::string& out,
                            int& dataCount);

}  // namespace lumatrace::telemetry
