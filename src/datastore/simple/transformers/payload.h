// Vehicle data as a map of plain log values: one entry per signal, named by
// its Field, plus the payload's own "Vin", "CreatedAt" and "IsResend".
#pragma once

#include <string_view>

#include "logger/logger.h"
#include "logger/value.h"

namespace telemetry::vehicle_data {
class Payload;
class Value;
}  // namespace telemetry::vehicle_data

namespace lumatrace::datastore::simple::transformers {

// Datums without a value and values of kinds that have no plain form are
// left out, each with one activity line on `logger`; past the first ten of
// a kind in one record, one more line of that kind carries the number of
// lines not written ("suppressed"). `vin` is the record's VIN; it only
// chooses the tyre layout.
logger::LogObject PayloadToMap(const ::telemetry::vehicle_data::Payload& payload, bool verbose,
                               std::string_view vin, const logger::Logger& logger);

// One value; false when its kind has no plain form (charging_value,
// cabin_port_keep_on_value, or no case set). When verbose, the plain value
// is wrapped as {kind name: value}.
bool transformValue(const ::telemetry::vehicle_data::Value& value, bool verbose,
                    std::string_view vin, logger::LogValue& out);

}  // namespace lumatrace::datastore::simple::transformers
