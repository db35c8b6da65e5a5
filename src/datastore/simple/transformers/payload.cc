#include "datastore/simple/transformers/payload.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <string>

#include "datastore/simple/transformers/timestamps.h"
#include "protos/vehicle_data.pb.h"

namespace lumatrace::datastore::simple::transformers {

namespace vd = ::telemetry::vehicle_data;
using logger::LogObject;
using logger::LogValue;

namespace {

// Kind names by field number of the Value one-of; empty for members without
// a plain form (charging_value, cabin_port_keep_on_value) and for the number
// never assigned (20).
constexpr int kMaxValueField = 55;
constexpr std::array<std::string_view, kMaxValueField + 1> kKindNames = {
    "",                                         // 0
    "stringValue",                              // 1
    "intValue",                                 // 2
    "longValue",                                // 3
    "floatValue",                               // 4
    "doubleValue",                              // 5
    "booleanValue",                             // 6
    "locationValue",                            // 7
    "",                                         // 8 charging_value
    "shiftStateValue",                          // 9
    "invalid",                                  // 10
    "laneAssistLevel",                          // 11
    "scheduledChargingMode",                    // 12
    "vigilModeState",                           // 13
    "speedAssistLevel",                         // 14
    "bmsState",                                 // 15
    "buckleStatus",                             // 16
    "carType",                                  // 17
    "chargePort",                               // 18
    "chargePortLatch",                          // 19
    "",                                         // 20
    "doorValue",                                // 21
    "driveInverterState",                       // 22
    "hvilStatus",                               // 23
    "windowState",                              // 24
    "seatFoldPosition",                         // 25
    "tractorAirStatus",                         // 26
    "followDistance",                           // 27
    "forwardCollisionSensitivity",              // 28
    "guestModeMobileAccess",                    // 29
    "trailerAirStatus",                         // 30
    "time",                                     // 31
    "detailedChargeState",                      // 32
    "hvacAutoMode",                             // 33
    "cabinOverheatProtectionMode",              // 34
    "cabinOverheatProtectionTemperatureLimit",  // 35
    "defrostMode",                              // 36
    "climateKeeperMode",                        // 37
    "hvacPower",                                // 38
    "tireLocation",                             // 39
    "fastChargerType",                          // 40
    "chargingCableType",                        // 41
    "tonneauTentMode",                          // 42
    "tonneauPosition",                          // 43
    "gridlendType",                             // 44
    "gridlendStatus",                           // 45
    "gridlendStopReason",                       // 46
    "displayState",                             // 47
    "distanceUnit",                             // 48
    "temperatureUnit",                          // 49
    "pressureUnit",                             // 50
    "chargeUnit",                               // 51
    "turnSignalState",                          // 52
    "mediaStatus",                              // 53
    "sunroofInstalledState",                    // 54
    "",                                         // 55 cabin_port_keep_on_value
};

// The name of an enum value, or its number in decimal when the enumeration
// has no value of that number (a newer vehicle may send one).
std::string enumName(const google::protobuf::EnumDescriptor* type, int number) {
  if (const auto* v = type->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

LogObject doorsMap(const vd::Doors& d) {
  return LogObject{
      {"DriverFront", d.driverfront()}, {"PassengerFront", d.passengerfront()},
      {"DriverRear", d.driverrear()},   {"PassengerRear", d.passengerrear()},
      {"TrunkFront", d.trunkfront()},   {"TrunkRear", d.trunkrear()},
  };
}

// Semi trucks (fourth VIN character "T") have two more axles; their rear
// pair sits on the middle axle. A VIN too short to have a fourth character
// is laid out like a car.
LogObject tyreMap(const vd::TireLocation& t, std::string_view vin) {
  if (vin.size() > 3 && vin[3] == 'T') {
    return LogObject{
        {"FrontLeft", t.front_left()},
        {"FrontRight", t.front_right()},
        {"SemiMiddleAxleLeft", t.rear_left()},
        {"SemiMiddleAxleRight", t.rear_right()},
        {"SemiMiddleAxleLeft2", t.semi_middle_axle_left_2()},
        {"SemiMiddleAxleRight2", t.semi_middle_axle_right_2()},
        {"SemiRearAxleLeft", t.semi_rear_axle_left()},
        {"SemiRearAxleRight", t.semi_rear_axle_right()},
        {"SemiRearAxleLeft2", t.semi_rear_axle_left_2()},
        {"SemiRearAxleRight2", t.semi_rear_axle_right_2()},
    };
  }
  return LogObject{
      {"FrontLeft", t.front_left()},
      {"FrontRight", t.front_right()},
      {"RearLeft", t.rear_left()},
      {"RearRight", t.rear_right()},
  };
}

// Keys of the map being built are unique; a later datum with the same key
// replaces the earlier one. Field numbers seen so far are tracked so that
// the common case (all keys distinct) never searches.
class MapBuilder {
 public:
  explicit MapBuilder(size_t reserve) { map_.reserve(reserve); }

  void put(int number, std::string_view key, LogValue value) {
    const size_t slot = static_cast<size_t>(number >= 0 && number < kSlots ? number : kSlots);
    if (seen_.test(slot)) {
      for (auto& [k, v] : map_) {
        if (k == key) {
          v = std::move(value);
          return;
        }
      }
    }
    seen_.set(slot);
    map_.emplace_back(std::string(key), std::move(value));
  }

  void putFixed(std::string key, LogValue value) {
    map_.emplace_back(std::move(key), std::move(value));
  }

  LogObject take() { return std::move(map_); }

 private:
  static constexpr int kSlots = 512;
  LogObject map_;
  std::bitset<kSlots + 1> seen_;
};

// A record can hold any number of datums a device made up. One line for each
// skipped datum would let a single record fill the log queue and push out
// other devices' lines, so each kind of skip writes its first few lines as
// usual and then, once the record is done, one line with the number left
// unwritten.
constexpr int kSkipLinesPerRecord = 10;

class SkipLines {
 public:
  SkipLines(const logger::Logger& logger, std::string_view message, const std::string& vin)
      : logger_(logger), message_(message), vin_(vin) {}
  SkipLines(const SkipLines&) = delete;
  SkipLines& operator=(const SkipLines&) = delete;

  // The count line, when some were left unwritten; called once the record
  // has been walked.
  void finish() const {
    if (skipped_ > kSkipLinesPerRecord) {
      logger_.ActivityLog(message_,
                          {{"suppressed", skipped_ - kSkipLinesPerRecord}, {"vin", vin_}});
    }
  }

  // Whether the caller should write this skip's own line.
  bool write() { return ++skipped_ <= kSkipLinesPerRecord; }

 private:
  const logger::Logger& logger_;
  std::string_view message_;
  const std::string& vin_;
  int64_t skipped_ = 0;
};

}  // namespace

bool transformValue(const vd::Value& value, bool verbose, std::string_view vin, LogValue& out) {
  const int c = static_cast<int>(value.value_case());
  if (c <= 0 || c > kMaxValueField || kKindNames[static_cast<size_t>(c)].empty()) return false;
  const std::string_view kind = kKindNames[static_cast<size_t>(c)];

  LogValue plain;
  switch (value.value_case()) {
    case vd::Value::kStringValue:
      plain = value.string_value();
      break;
    case vd::Value::kIntValue:
      plain = value.int_value();
      break;
    case vd::Value::kLongValue:
      plain = static_cast<int64_t>(value.long_value());
      break;
    case vd::Value::kFloatValue:
      plain = value.float_value();
      break;
    case vd::Value::kDoubleValue:
      plain = value.double_value();
      break;
    case vd::Value::kBooleanValue:
      plain = value.boolean_value();
      break;
    case vd::Value::kLocationValue:
      plain = LogObject{{"latitude", value.location_value().latitude()},
                        {"longitude", value.location_value().longitude()}};
      break;
    case vd::Value::kInvalid:
      // Verbose output says only that the value was invalid.
      plain = verbose ? LogValue(true) : LogValue("<invalid>");
      break;
    case vd::Value::kDoorValue:
      plain = doorsMap(value.door_value());
      break;
    case vd::Value::kTimeValue:
      plain = fmt::format("{:02}:{:02}:{:02}", value.time_value().hour(),
                          value.time_value().minute(), value.time_value().second());
      break;
    case vd::Value::kTireLocationValue:
      plain = tyreMap(value.tire_location_value(), vin);
      break;
    default: {
      // Every remaining member is an enum.
      const auto* field = vd::Value::descriptor()->FindFieldByNumber(c);
      if (field == nullptr || field->enum_type() == nullptr) return false;
      const int number = vd::Value::GetReflection()->GetEnumValue(value, field);
      plain = enumName(field->enum_type(), number);
      break;
    }
  }
  if (verbose) {
    out = LogObject{{std::string(kind), std::move(plain)}};
  } else {
    out = std::move(plain);
  }
  return true;
}

LogObject PayloadToMap(const vd::Payload& payload, bool verbose, std::string_view vin,
                       const logger::Logger& logger) {
  MapBuilder map(static_cast<size_t>(payload.data_size()) + 3);
  map.putFixed("Vin", payload.vin());
  map.putFixed("CreatedAt",
               formatTimestamp(payload.created_at().seconds(), payload.created_at().nanos()));
  map.putFixed("IsResend", payload.is_resend());
  const auto* fields = vd::Field_descriptor();
  SkipLines noValue(logger, "unknown_payload_data_type", payload.vin());
  SkipLines unconverted(logger, "unknown_payload_value_data_type", payload.vin());
  for (const vd::Datum& datum : payload.data()) {
    if (!datum.has_value()) {
      if (noValue.write()) {
        logger.ActivityLog("unknown_payload_data_type", {{"vin", payload.vin()}});
      }
      continue;
    }
    const int number = static_cast<int>(datum.key());
    const auto* named = fields->FindValueByNumber(number);
    const std::string_view key = named ? std::string_view(named->name()) : std::string_view();
    LogValue converted;
    if (!transformValue(datum.value(), verbose, vin, converted)) {
      if (unconverted.write()) {
        logger.ActivityLog("unknown_payload_value_data_type",
                           {{"name", key}, {"vin", payload.vin()}});
      }
      continue;
    }
    map.put(named ? number : -1, key, std::move(converted));
  }
  noValue.finish();
  unconverted.finish();
  return map.take();
}

}  // namespace lumatrace::datastore::simple::transformers
