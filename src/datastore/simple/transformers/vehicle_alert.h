#pragma once

#include "logger/value.h"

namespace telemetry::vehicle_alerts {
class VehicleAlert;
}

namespace lumatrace::datastore::simple::transformers {

// "Name", "Audiences" (names, or null when there are none) and "StartedAt" /
// "EndedAt" (Unix seconds) only when the alert carries them.
logger::LogObject VehicleAlertToMap(const ::telemetry::vehicle_alerts::VehicleAlert& alert);

}  // namespace lumatrace::datastore::simple::transformers
