#include "datastore/simple/transformers/vehicle_alert.h"

#include "datastore/simple/transformers/timestamps.h"
#include "protos/vehicle_alert.pb.h"

namespace lumatrace::datastore::simple::transformers {

namespace va = ::telemetry::vehicle_alerts;

logger::LogObject VehicleAlertToMap(const va::VehicleAlert& alert) {
  logger::LogObject map;
  map.reserve(4);
  map.emplace_back("Name", alert.name());
  if (alert.has_started_at()) {
    map.emplace_back("StartedAt",
                     unixSeconds(alert.started_at().seconds(), alert.started_at().nanos()));
  }
  if (alert.has_ended_at()) {
    map.emplace_back("EndedAt", unixSeconds(alert.ended_at().seconds(), alert.ended_at().nanos()));
  }
  if (alert.audiences_size() == 0) {
    map.emplace_back("Audiences", nullptr);
  } else {
    logger::LogList audiences;
    audiences.reserve(static_cast<size_t>(alert.audiences_size()));
    for (int a : alert.audiences()) {
      const auto* v = va::Audience_descriptor()->FindValueByNumber(a);
      audiences.emplace_back(v ? v->name() : std::to_string(a));
    }
    map.emplace_back("Audiences", std::move(audiences));
  }
  return map;
}

}  // namespace lumatrace::datastore::simple::transformers
