#pragma once

#include "logger/value.h"

namespace telemetry::vehicle_error {
class VehicleError;
}

namespace lumatrace::datastore::simple::transformers {

// "Name", "Body", "Tags" (null when there are none) and "CreatedAt" (Unix
// seconds) only when set.
logger::LogObject VehicleErrorToMap(const ::telemetry::vehicle_error::VehicleError& error);

}  // namespace lumatrace::datastore::simple::transformers
