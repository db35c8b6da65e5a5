#pragma once

#include "logger/value.h"

namespace telemetry::vehicle_connectivity {
class VehicleConnectivity;
}

namespace lumatrace::datastore::simple::transformers {

// "Vin", "ConnectionID", "NetworkInterface", "Status" (event name) and
// "CreatedAt" (Unix seconds, 0 when unset): always all five.
logger::LogObject VehicleConnectivityToMap(
    const ::telemetry::vehicle_connectivity::VehicleConnectivity& connectivity);

}  // namespace lumatrace::datastore::simple::transformers
