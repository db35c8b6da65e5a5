// Feeds arbitrary bytes to the MQTT back-end's conversion as a vehicle-data,
// alerts and errors payload, and as a bare string. Whatever the device sent,
// every message the back-end would publish must be one well-formed JSON
// value that a strict parser accepts, and the only refusal allowed is a
// float that is not a finite number.
#include <google/protobuf/stubs/logging.h>

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "datastore/mqtt/json.h"
#include "datastore/mqtt/payload.h"
#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"

namespace {

namespace mq = lumatrace::datastore::mqtt;

void check(const mq::JsonValue& value) {
  std::string out;
  if (lumatrace::Error err = mq::EncodeJSON(value, out)) {
    if (err.message().rfind("unsupported value: ", 0) != 0) std::abort();
    return;
  }
  boost::system::error_code ec;
  boost::json::parse(out, ec);
  if (ec) std::abort();
  // The characters a web page would read as markup never appear raw.
  if (out.find_first_of("<>&") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check(mq::JsonValue(bytes));

  ::telemetry::vehicle_data::Payload payload;
  if (payload.ParseFromString(bytes)) {
    for (const auto& [name, value] : mq::payloadToMap(payload)) check(value);
    check(mq::getProtoValue(&payload, true));
  }
  ::telemetry::vehicle_alerts::VehicleAlerts alerts;
  if (alerts.ParseFromString(bytes)) {
    for (const auto& a : alerts.alerts()) check(mq::vehicleAlertToMqttMap(a));
  }
  ::telemetry::vehicle_error::VehicleErrors errors;
  if (errors.ParseFromString(bytes)) {
    for (const auto& e : errors.errors()) check(mq::vehicleErrorToMqttMap(e));
  }
  return 0;
}
