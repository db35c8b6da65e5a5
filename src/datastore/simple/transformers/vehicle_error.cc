#include "datastore/simple/transformers/vehicle_error.h"

#include <algorithm>

#include "datastore/simple/transformers/timestamps.h"
#include "protos/vehicle_error.pb.h"

namespace lumatrace::datastore::simple::transformers {

namespace ve = ::telemetry::vehicle_error;

logger::LogObject VehicleErrorToMap(const ve::VehicleError& error) {
  logger::LogObject map;
  map.reserve(4);
  map.emplace_back("Name", error.name());
  map.emplace_back("Body", error.body());
  if (error.tags().empty()) {
    map.emplace_back("Tags", nullptr);
  } else {
    logger::LogObject tags;
    tags.reserve(error.tags().size());
    for (const auto& [k, v] : error.tags()) tags.emplace_back(k, v);
    // The protobuf map has no order of its own; sorting makes the line the
    // same for the same error.
    std::sort(tags.begin(), tags.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    map.emplace_back("Tags", std::move(tags));
  }
  if (error.has_created_at()) {
    map.emplace_back("CreatedAt",
                     unixSeconds(error.created_at().seconds(), error.created_at().nanos()));
  }
  return map;
}

}  // namespace lumatrace::datastore::simple::transformers
