/*
 * Checks the conversions from protobuf messages to log values directly, with no producer and no
 * log in between. The value tests mostly go through convert, which fails when transformValue
 * refuses a value; refused kinds call transformValue themselves. Plain and verbose forms are
 * compared side by side, the verbose one normally being the plain one wrapped under its kind name.
 * The later tests cover timestamps and the maps for alerts, connectivity and errors, where the
 * point is which keys are left out, null or present with a default.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datastore/simple/transformers/payload.h"
#include "datastore/simple/transformers/timestamps.h"
#include "datastore/simple/transformers/vehicle_alert.h"
#include "datastore/simple/transformers/vehicle_connectivity.h"
#include "datastore/simple/transformers/vehicle_error.h"
#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"

namespace lumatrace::datastore::simple::transformers {
namespace {

namespace vd = ::telemetry::vehicle_data;
namespace va = ::telemetry::vehicle_alerts;
namespace vc = ::telemetry::vehicle_connectivity;
namespace ve = ::telemetry::vehicle_error;
using logger::LogList;
using logger::LogObject;
using logger::LogValue;

// Returns null for a missing key, which tells it apart from a key holding a null value. The
// pointer leads into obj, so obj must be a named object that outlives it.
const LogValue* find(const LogObject& obj, std::string_view key) {
  for (const auto& [k, v] : obj) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The converted value of `value`, failing the test when it does not convert.
LogValue convert(const vd::Value& value, bool verbose, std::string_view vin = "00LSAMPLE1CAR0001") {
  // The default vin has "S" as its fourth character and so selects the four-wheel tyre layout. A
  // refused value is recorded as a failure, and out is returned as transformValue left it.
  LogValue out;
  EXPECT_TRUE(transformValue(value, verbose, vin, out)) << value.ShortDebugString();
  return out;
}

TEST(TransformValue, ScalarKindsPlainAndVerbose) {
  struct Case {
    const char* kind;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*set)(vd::Value&);
    // The int and long kinds are both expected as int64_t; the long case uses 2 to the power of
    // 40, which would not fit in 32 bits.
    LogValue plain;
  };
  const Case cases[] = {
      {"stringValue", [](vd::Value& v) { v.set_string_value("D"); }, LogValue("D")},
      {"intValue", [](vd::Value& v) { v.set_int_value(-7); }, LogValue(int64_t{-7})},
      {"longValue", [](vd::Value& v) { v.set_long_value(int64_t{1} << 40); },
       LogValue(int64_t{1} << 40)},
      // A float stays a 32-bit float, so it prints with float precision.
      {"floatValue", [](vd::Value& v) { v.set_float_value(0.1f); }, LogValue(0.1f)},
      {"doubleValue", [](vd::Value& v) { v.set_double_value(12.5); }, LogValue(12.5)},
      {"booleanValue", [](vd::Value& v) { v.set_boolean_value(true); }, LogValue(true)},
      {"locationValue",
       [](vd::Value& v) {
         // Both coordinates have exact binary forms, so they can be compared for equality without
         // a tolerance.
         v.mutable_location_value()->set_latitude(37.5);
         v.mutable_location_value()->set_longitude(-122.25);
       },
       LogValue(LogObject{{"latitude", 37.5}, {"longitude", -122.25}})},
      {"time",
       [](vd::Value& v) {
         // Single digits on purpose: each part is padded to two, giving "07:05:09". The verbose
         // kind is "time", without the "Value" ending of its neighbours.
         v.mutable_time_value()->set_hour(7);
         v.mutable_time_value()->set_minute(5);
         v.mutable_time_value()->set_second(9);
       },
       LogValue("07:05:09")},
      {"doorValue",
       [](vd::Value& v) {
         // Two doors are set, but all six are expected, the others as false.
         v.mutable_door_value()->set_driverfront(true);
         v.mutable_door_value()->set_trunkrear(true);
       },
       LogValue(LogObject{{"DriverFront", true},
                          {"PassengerFront", false},
                          {"DriverRear", false},
                          {"PassengerRear", false},
                          {"TrunkFront", false},
                          {"TrunkRear", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    vd::Value v;
    c.set(v);
    EXPECT_EQ(convert(v, false), c.plain);
    // Verbose adds one outer key and leaves the value inside as it is in the plain form.
    EXPECT_EQ(convert(v, true), LogValue(LogObject{{c.kind, c.plain}}));
  }
}

// Widened to double, 0.1f becomes 0.10000000149011612 and would be printed that way, so the stored
// type is checked before the value.
TEST(TransformValue, FloatIsNotWidenedToDouble) {
  vd::Value v;
  v.set_float_value(0.1f);
  LogValue out = convert(v, false);
  ASSERT_TRUE(out.is<float>());
  EXPECT_EQ(out.get<float>(), 0.1f);
}

// Here the verbose form does not wrap the plain one: plain gives the text "<invalid>", verbose
// gives the boolean true under "invalid".
TEST(TransformValue, InvalidIsTextPlainAndTrueVerbose) {
  vd::Value v;
  v.set_invalid(true);
  EXPECT_EQ(convert(v, false), LogValue("<invalid>"));
  EXPECT_EQ(convert(v, true), LogValue(LogObject{{"invalid", true}}));
}

// One loop covers the enum kinds by setting them through reflection, so a new kind needs just a
// row with its field number and verbose name. A kind that transformValue refuses, such as
// charging_value, cannot be listed, because convert would fail on it.
TEST(TransformValue, EveryEnumKindByItsName) {
  // Kind names of the enum members of the Value one-of, by field number.
  const std::vector<std::pair<int, const char*>> kinds = {
      {9, "shiftStateValue"},
      {11, "laneAssistLevel"},
      {12, "scheduledChargingMode"},
      {13, "vigilModeState"},
      {14, "speedAssistLevel"},
      {15, "bmsState"},
      {16, "buckleStatus"},
      {17, "carType"},
      {18, "chargePort"},
      {19, "chargePortLatch"},
      {22, "driveInverterState"},
      {23, "hvilStatus"},
      {24, "windowState"},
      {25, "seatFoldPosition"},
      {26, "tractorAirStatus"},
      {27, "followDistance"},
      {28, "forwardCollisionSensitivity"},
      {29, "guestModeMobileAccess"},
      {30, "trailerAirStatus"},
      {32, "detailedChargeState"},
      {33, "hvacAutoMode"},
      {34, "cabinOverheatProtectionMode"},
      {35, "cabinOverheatProtectionTemperatureLimit"},
      {36, "defrostMode"},
      {37, "climateKeeperMode"},
      {38, "hvacPower"},
      {40, "fastChargerType"},
      {41, "chargingCableType"},
      {42, "tonneauTentMode"},
      {43, "tonneauPosition"},
      {44, "gridlendType"},
      {45, "gridlendStatus"},
      {46, "gridlendStopReason"},
      {47, "displayState"},
      {48, "distanceUnit"},
      {49, "temperatureUnit"},
      {50, "pressureUnit"},
      {51, "chargeUnit"},
      {52, "turnSignalState"},
      {53, "mediaStatus"},
      {54, "sunroofInstalledState"},
  };
  const auto* refl = vd::Value::GetReflection();
  for (const auto& [number, kind] : kinds) {
    SCOPED_TRACE(kind);
    const auto* field = vd::Value::descriptor()->FindFieldByNumber(number);
    // Stops at a number that is not a field, or not an enum field, before it is used through the
    // pointer.
    ASSERT_NE(field, nullptr);
    ASSERT_NE(field->enum_type(), nullptr);
    vd::Value v;
    // Relies on every listed enumeration naming the number 1. The expected text is read from the
    // descriptor, so it follows the proto definition.
    refl->SetEnumValue(&v, field, 1);
    const std::string name = field->enum_type()->FindValueByNumber(1)->name();
    EXPECT_EQ(convert(v, false), LogValue(name));
    EXPECT_EQ(convert(v, true), LogValue(LogObject{{kind, name}}));
    // A number the enumeration does not name (a newer vehicle) is written
    // in decimal.
    refl->SetEnumValue(&v, field, 977);
    EXPECT_EQ(convert(v, false), LogValue("977"));
  }
}

// Spells the text out, whereas the test above takes it from the descriptor and would follow a
// renaming.
TEST(TransformValue, ShiftStateByName) {
  vd::Value v;
  v.set_shift_state_value(vd::ShiftStateD);
  EXPECT_EQ(convert(v, false), LogValue("ShiftStateD"));
}

// Two enum kinds and a value with nothing set are refused in both modes. The false result is the
// contract here: the caller must not use out, and has to skip the datum.
TEST(TransformValue, KindsWithoutPlainFormAreNotConverted) {
  vd::Value charging;
  charging.set_charging_value(static_cast<vd::ChargingState>(1));
  vd::Value keepOn;
  keepOn.set_cabin_port_keep_on_value(static_cast<vd::CabinPortKeepOnState>(1));
  vd::Value unset;
  for (const vd::Value* v : {&charging, &keepOn, &unset}) {
    LogValue out;
    EXPECT_FALSE(transformValue(*v, false, "00LS", out)) << v->ShortDebugString();
    EXPECT_FALSE(transformValue(*v, true, "00LS", out)) << v->ShortDebugString();
  }
}

// The same value is converted with different vins, so any difference in the keys comes from the
// vin alone. A "T" in fourth place gives the ten-key layout.
TEST(TransformValue, TyreLayoutFollowsFourthVinCharacter) {
  vd::Value v;
  auto* t = v.mutable_tire_location_value();
  t->set_front_left(true);
  // This one flag shows up under two names: "SemiMiddleAxleLeft" in the ten-key layout and
  // "RearLeft" in the four-key one. The flag set next has a key in the ten-key layout only.
  t->set_rear_left(true);
  t->set_semi_rear_axle_right_2(true);

  LogValue semi = convert(v, false, "00LTRUCK0SAMPLE01");
  ASSERT_TRUE(semi.is<LogObject>());
  const LogObject& s = semi.get<LogObject>();
  EXPECT_EQ(s.size(), 10u);
  EXPECT_EQ(*find(s, "FrontLeft"), LogValue(true));
  EXPECT_EQ(*find(s, "SemiMiddleAxleLeft"), LogValue(true));
  EXPECT_EQ(*find(s, "SemiRearAxleRight2"), LogValue(true));
  EXPECT_EQ(*find(s, "SemiMiddleAxleRight"), LogValue(false));
  EXPECT_EQ(find(s, "RearLeft"), nullptr);

  // Besides an ordinary car, these are vins too short to have a fourth character. They must fall
  // back to four wheels, and "T" shows that the letter counts by its position and not by its
  // presence.
  for (std::string_view vin : {"00LSAMPLE1CAR0001", "00L", "", "T"}) {
    SCOPED_TRACE(std::string(vin));
    LogValue car = convert(v, false, vin);
    ASSERT_TRUE(car.is<LogObject>());
    EXPECT_EQ(
        car.get<LogObject>(),
        (LogObject{
            {"FrontLeft", true}, {"FrontRight", false}, {"RearLeft", true}, {"RearRight", false}}));
  }
  // The kind wraps the whole map when verbose.
  LogValue verbose = convert(v, true, "00LS");
  ASSERT_TRUE(verbose.is<LogObject>());
  EXPECT_EQ(verbose.get<LogObject>().at(0).first, "tireLocation");
}

TEST(Timestamps, Rfc3339WithTrimmedFraction) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    const char* want;
  };
  // Trailing zeros of the fraction go, leading ones stay: 250,000,000 ns prints as ".25" and 1 ns
  // needs all nine digits. With no fraction the point goes too. In the last case, 0 s and
  // -500,000,000 ns become -1 s and 500,000,000 ns, hence half a second before 1970.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1714557600, 250'000'000, "2024-05-01T10:00:00.25Z"},
      {1714557600, 1, "2024-05-01T10:00:00.000000001Z"},
      {1714557600, 123'456'789, "2024-05-01T10:00:00.123456789Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      // Nanoseconds outside [0, 1e9) carry into the seconds.
      {0, 1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {0, -500'000'000, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimestamp(c.seconds, c.nanos), c.want) << c.seconds << " " << c.nanos;
  }
  // The fraction is dropped, not rounded, even one nanosecond short of the next second.
  EXPECT_EQ(unixSeconds(1714557600, 999'999'999), 1714557600);
  // Negative nanoseconds borrow a second: 10 s less 1 ns is 9 s and 999,999,999 ns, so 9.
  EXPECT_EQ(unixSeconds(10, -1), 9);
}

TEST(VehicleAlertToMap, OptionalTimesAndAudiences) {
  va::VehicleAlert bare;
  bare.set_name("a");
  // Times that were never set leave their keys out, while an empty audience list keeps its key as
  // null.
  EXPECT_EQ(VehicleAlertToMap(bare), (LogObject{{"Name", "a"}, {"Audiences", nullptr}}));

  va::VehicleAlert full;
  full.set_name("tyre_pressure_low");
  full.add_audiences(va::Customer);
  full.add_audiences(va::ServiceFix);
  // A number without a name in the enumeration is kept as decimal text, so the list does not lose
  // an entry.
  full.add_audiences(static_cast<va::Audience>(9));
  full.mutable_started_at()->set_seconds(1700000000);
  // Dropped in the whole seconds expected below; rounding would give 1700000001.
  full.mutable_started_at()->set_nanos(900'000'000);
  full.mutable_ended_at()->set_seconds(1700000100);
  LogObject m = VehicleAlertToMap(full);
  EXPECT_EQ(*find(m, "StartedAt"), LogValue(int64_t{1700000000}));
  EXPECT_EQ(*find(m, "EndedAt"), LogValue(int64_t{1700000100}));
  EXPECT_EQ(*find(m, "Audiences"), LogValue(LogList{"Customer", "ServiceFix", "9"}));

  // A started alert that has not ended carries no "EndedAt".
  va::VehicleAlert open;
  open.set_name("b");
  open.mutable_started_at()->set_seconds(5);
  LogObject o = VehicleAlertToMap(open);
  EXPECT_NE(find(o, "StartedAt"), nullptr);
  EXPECT_EQ(find(o, "EndedAt"), nullptr);
}

// Unlike an alert's times, an unset creation time is written as 0, and the default status has a
// name, "UNKNOWN", so a reader of these lines can count on all five keys.
TEST(VehicleConnectivityToMap, AllKeysAlwaysPresent) {
  vc::VehicleConnectivity empty;
  EXPECT_EQ(VehicleConnectivityToMap(empty), (LogObject{{"Vin", ""},
                                                        {"ConnectionID", ""},
                                                        {"NetworkInterface", ""},
                                                        {"Status", "UNKNOWN"},
                                                        {"CreatedAt", int64_t{0}}}));
  struct Case {
    vc::ConnectivityEvent status;
    const char* name;
  };
  for (const Case& c : {Case{vc::CONNECTED, "CONNECTED"}, Case{vc::DISCONNECTED, "DISCONNECTED"},
                        Case{static_cast<vc::ConnectivityEvent>(7), "7"}}) {
    vc::VehicleConnectivity msg;
    msg.set_vin("V1");
    msg.set_connection_id("sock-1");
    msg.set_network_interface("wifi");
    msg.set_status(c.status);
    msg.mutable_created_at()->set_seconds(1700000000);
    // Has no effect on the expected seconds.
    msg.mutable_created_at()->set_nanos(5);
    EXPECT_EQ(VehicleConnectivityToMap(msg), (LogObject{{"Vin", "V1"},
                                                        {"ConnectionID", "sock-1"},
                                                        {"NetworkInterface", "wifi"},
                                                        {"Status", c.name},
                                                        {"CreatedAt", int64_t{1700000000}}}));
  }
}

// Empty tags are null, an unset body is the empty string, and an unset creation time has no key at
// all.
TEST(VehicleErrorToMap, TagsNullOrMapAndCreatedAtOnlyWhenSet) {
  ve::VehicleError bare;
  bare.set_name("n");
  bare.set_body("b");
  EXPECT_EQ(VehicleErrorToMap(bare), (LogObject{{"Name", "n"}, {"Body", "b"}, {"Tags", nullptr}}));

  ve::VehicleError full;
  full.set_name("n");
  (*full.mutable_tags())["z"] = "1";
  (*full.mutable_tags())["a"] = "2";
  full.mutable_created_at()->set_seconds(42);
  // The tags were set with "z" first and are listed here by key; a protobuf map has no defined
  // iteration order of its own.
  EXPECT_EQ(VehicleErrorToMap(full), (LogObject{{"Name", "n"},
                                                {"Body", ""},
                                                {"Tags", LogObject{{"a", "2"}, {"z", "1"}}},
                                                {"CreatedAt", int64_t{42}}}));
}

}  // namespace
}  // namespace lumatrace::datastore::simple::transformers
