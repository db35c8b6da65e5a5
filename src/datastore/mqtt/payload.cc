#include "datastore/mqtt/payload.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <array>
#include <cstdio>

#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"

namespace lumatrace::datastore::mqtt {

namespace {

namespace pb = google::protobuf;
namespace vd = ::telemetry::vehicle_data;

// The enum value's name, or the number in decimal when the enumeration has
// no value of that number.
std::string enumNameOrNumber(const pb::EnumDescriptor* type, int number) {
  if (const pb::EnumValueDescriptor* v = type->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

// The enum members of Value that are written as a string in either case,
// unknown numbers included; every other enum member goes through the
// generic conversion, which writes an unknown number as a JSON number.
bool isNamedEnumMember(vd::Value::ValueCase c) {
  switch (c) {
    case vd::Value::kShiftStateValue:
    case vd::Value::kLaneAssistLevelValue:
    case vd::Value::kScheduledChargingModeValue:
    case vd::Value::kVigilModeStateValue:
    case vd::Value::kSpeedAssistLevelValue:
    case vd::Value::kBmsStateValue:
    case vd::Value::kBuckleStatusValue:
    case vd::Value::kCarTypeValue:
    case vd::Value::kChargePortValue:
    case vd::Value::kChargePortLatchValue:
    case vd::Value::kDriveInverterStateValue:
    case vd::Value::kHvilStatusValue:
    case vd::Value::kWindowStateValue:
    case vd::Value::kSeatFoldPositionValue:
    case vd::Value::kTractorAirStatusValue:
    case vd::Value::kFollowDistanceValue:
    case vd::Value::kForwardCollisionSensitivityValue:
    case vd::Value::kGuestModeMobileAccessValue:
    case vd::Value::kTrailerAirStatusValue:
    case vd::Value::kDetailedChargeStateValue:
    case vd::Value::kTurnSignalStateValue:
    case vd::Value::kMediaStatusValue:
    case vd::Value::kSunroofInstalledStateValue:
      return true;
    default:
      return false;
  }
}

std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

JsonValue scalarField(const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor& f,
                      int index) {
  const bool rep = index >= 0;
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f);
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f);
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return static_cast<int64_t>(rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return static_cast<int64_t>(rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return static_cast<uint64_t>(rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return static_cast<uint64_t>(rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f);
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r.GetRepeatedString(m, &f, index) : r.GetString(m, &f);
      if (f.type() == pb::FieldDescriptor::TYPE_BYTES) return base64(s);
      return s;
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      int n = rep ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f);
      if (const pb::EnumValueDescriptor* v = f.enum_type()->FindValueByNumber(n)) {
        return v->name();
      }
      return static_cast<int64_t>(n);
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return getProtoValue(rep ? &r.GetRepeatedMessage(m, &f, index) : &r.GetMessage(m, &f), false);
  }
  return nullptr;
}

}  // namespace

std::string fieldName(int key) {
  if (vd::Field_IsValid(key)) return vd::Field_Name(static_cast<vd::Field>(key));
  return std::to_string(key);
}

std::vector<std::pair<std::string, JsonValue>> payloadToMap(const vd::Payload& payload) {
  std::vector<std::pair<std::string, JsonValue>> out;
  out.reserve(static_cast<size_t>(payload.data_size()));
  for (const vd::Datum& datum : payload.data()) {
    std::string name = fieldName(datum.key());
    JsonValue value = getDatumValue(datum.has_value() ? &datum.value() : nullptr);
    // Records hold a few dozen datums, so a scan beats building an index.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (it != out.end()) {
      it->second = std::move(value);
    } else {
      out.emplace_back(std::move(name), std::move(value));
    }
  }
  return out;
}

JsonValue getDatumValue(const vd::Value* value) {
  if (value == nullptr) return nullptr;
  const vd::Value& v = *value;
  switch (v.value_case()) {
    case vd::Value::kStringValue:
      return v.string_value();
    case vd::Value::kIntValue:
      return static_cast<int64_t>(v.int_value());
    case vd::Value::kLongValue:
      return static_cast<int64_t>(v.long_value());
    case vd::Value::kFloatValue:
      return v.float_value();
    case vd::Value::kDoubleValue:
      return v.double_value();
    case vd::Value::kBooleanValue:
      return v.boolean_value();
    case vd::Value::kInvalid:
      return nullptr;
    case vd::Value::kLocationValue:
      return JsonObject{{"latitude", v.location_value().latitude()},
                        {"longitude", v.location_value().longitude()}};
    case vd::Value::kDoorValue: {
      const vd::Doors& d = v.door_value();
      return JsonObject{{"DriverFront", d.driverfront()}, {"PassengerFront", d.passengerfront()},
                        {"DriverRear", d.driverrear()},   {"PassengerRear", d.passengerrear()},
                        {"TrunkFront", d.trunkfront()},   {"TrunkRear", d.trunkrear()}};
    }
    case vd::Value::kTimeValue: {
      const vd::Time& t = v.time_value();
      return twoDigits(t.hour()) + ":" + twoDigits(t.minute()) + ":" + twoDigits(t.second());
    }
    default:
      break;
  }
  if (isNamedEnumMember(v.value_case())) {
    const pb::FieldDescriptor* f = vd::Value::descriptor()->FindFieldByNumber(v.value_case());
    return enumNameOrNumber(f->enum_type(), v.GetReflection()->GetEnumValue(v, f));
  }
  return getProtoValue(&v, true);
}

JsonValue getProtoValue(const pb::Message* message, bool unwrap) {
  if (message == nullptr) return nullptr;
  const pb::Reflection& r = *message->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r.ListFields(*message, &fields);
  JsonObject object;
  object.reserve(fields.size());
  for (const pb::FieldDescriptor* f : fields) {
    if (f->is_repeated()) {
      JsonList list;
      int n = r.FieldSize(*message, f);
      list.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) list.push_back(scalarField(*message, r, *f, i));
      object.emplace_back(f->name(), std::move(list));
    } else {
      object.emplace_back(f->name(), scalarField(*message, r, *f, -1));
    }
  }
  if (unwrap && object.size() == 1) return std::move(object.front().second);
  return object;
}

std::string formatTimestamp(const pb::Timestamp& ts) {
  // Civil date from days since the epoch (proleptic Gregorian), so that no
  // time_t range or locale is involved.
  int64_t secs = ts.seconds();
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

JsonValue vehicleAlertToMqttMap(const ::telemetry::vehicle_alerts::VehicleAlert& alert) {
  JsonObject out;
  if (alert.has_started_at()) out.emplace_back("StartedAt", formatTimestamp(alert.started_at()));
  if (alert.has_ended_at()) out.emplace_back("EndedAt", formatTimestamp(alert.ended_at()));
  JsonValue audiences;
  if (alert.audiences_size() > 0) {
    JsonList list;
    list.reserve(static_cast<size_t>(alert.audiences_size()));
    for (int a : alert.audiences()) {
      list.emplace_back(enumNameOrNumber(::telemetry::vehicle_alerts::Audience_descriptor(), a));
    }
    audiences = std::move(list);
  }
  out.emplace_back("Audiences", std::move(audiences));
  return out;
}

JsonValue vehicleErrorToMqttMap(const ::telemetry::vehicle_error::VehicleError& error) {
  JsonObject out;
  out.emplace_back("Body", error.body());
  JsonValue tags;
  if (!error.tags().empty()) {
    JsonObject t;
    t.reserve(error.tags().size());
    for (const auto& [k, v] : error.tags()) t.emplace_back(k, v);
    tags = std::move(t);
  }
  out.emplace_back("Tags", std::move(tags));
  if (error.has_created_at()) out.emplace_back("CreatedAt", formatTimestamp(error.created_at()));
  return out;
}

JsonValue vehicleConnectivityToMqttMap(
    const ::telemetry::vehicle_connectivity::VehicleConnectivity& connectivity) {
  // An unset time is written as the epoch rather than left out, so that the
  // object always has the same three keys.
  return JsonObject{
      {"ConnectionId", connectivity.connection_id()},
      {"Status", enumNameOrNumber(::telemetry::vehicle_connectivity::ConnectivityEvent_descriptor(),
                                  connectivity.status())},
      {"CreatedAt", formatTimestamp(connectivity.created_at())}};
}

}  // namespace lumatrace::datastore::mqtt
