#include "datastore/simple/transformers/vehicle_connectivity.h"

#include "datastore/simple/transformers/timestamps.h"
#include "protos/vehicle_connectivity.pb.h"

namespace lumatrace::datastore::simple::transformers {

namespace vc = ::telemetry::vehicle_connectivity;

logger::LogObject VehicleConnectivityToMap(const vc::VehicleConnectivity& connectivity) {
  const auto* status = vc::ConnectivityEvent_descriptor()->FindValueByNumber(connectivity.status());
  const int64_t createdAt =
      connectivity.has_created_at()
          ? unixSeconds(connectivity.created_at().seconds(), connectivity.created_at().nanos())
          : 0;
  return logger::LogObject{
      {"Vin", connectivity.vin()},
      {"ConnectionID", connectivity.connection_id()},
      {"NetworkInterface", connectivity.network_interface()},
      {"Status", status ? status->name() : std::to_string(connectivity.status())},
      {"CreatedAt", createdAt},
  };
}

}  // namespace lumatrace::datastore::simple::transformers
