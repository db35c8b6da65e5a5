/*
 * Checks how telemetry messages become JSON values, by encoding each converted value with
 * MarshalJSON and comparing text. Vehicle data is converted datum by datum, any other message can
 * go through the generic getProtoValue, and alerts, errors and connectivity have their own fixed
 * objects. Much of what is pinned here is the treatment of absence: depending on the type, an
 * unset field is left out, becomes null or gets a default.
 */
#include "datastore/mqtt/payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"

namespace lumatrace::datastore::mqtt {
namespace {

namespace vd = ::telemetry::vehicle_data;

std::string encode(const JsonValue& v) {
  auto r = MarshalJSON(v);
  // A non-fatal check, since the fatal ones cannot be used in a function that returns a value. The
  // comparison at the caller still runs on whatever r.value holds.
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.value;
}

struct ValueCase {
  const char* name;
  // Fills in a Value that starts out empty; a setter that does nothing therefore stands for a
  // value with no member set.
  std::function<void(vd::Value&)> set;
  std::string want;
};

// Every row of the value conversion, as the bytes a subscriber receives.
TEST(MQTTPayload, DatumValuesAsJSON) {
  const std::vector<ValueCase> cases = {
      {"string", [](vd::Value& v) { v.set_string_value("a<b"); }, R"("a\u003cb")"},
      {"int", [](vd::Value& v) { v.set_int_value(-42); }, "-42"},
      {"long keeps every digit", [](vd::Value& v) { v.set_long_value(1234567890123456789); },
       "1234567890123456789"},
      {"float as a 32-bit float", [](vd::Value& v) { v.set_float_value(0.1f); }, "0.1"},
      {"double", [](vd::Value& v) { v.set_double_value(65.5); }, "65.5"},
      {"boolean", [](vd::Value& v) { v.set_boolean_value(true); }, "true"},
      {"invalid", [](vd::Value& v) { v.set_invalid(true); }, "null"},
      {"location, latitude first",
       [](vd::Value& v) {
         // Set in the opposite order to the expected text. The encoder sorts keys by byte, which
         // puts latitude first.
         v.mutable_location_value()->set_longitude(-122.5);
         v.mutable_location_value()->set_latitude(37.25);
       },
       R"({"latitude":37.25,"longitude":-122.5})"},
      {"location at zero keeps both keys", [](vd::Value& v) { v.mutable_location_value(); },
       R"({"latitude":0,"longitude":0})"},
      {"doors, all six",
       [](vd::Value& v) {
         // The four doors left alone must still appear as false, unlike the tyre positions below,
         // where false ones are left out.
         v.mutable_door_value()->set_driverfront(true);
         v.mutable_door_value()->set_trunkrear(true);
       },
       R"({"DriverFront":true,"DriverRear":false,"PassengerFront":false,"PassengerRear":false,)"
       R"("TrunkFront":false,"TrunkRear":true})"},
      {"time zero-padded",
       [](vd::Value& v) {
         v.mutable_time_value()->set_hour(7);
         v.mutable_time_value()->set_minute(5);
         v.mutable_time_value()->set_second(9);
       },
       R"("07:05:09")"},
      {"named enum", [](vd::Value& v) { v.set_shift_state_value(vd::ShiftStateP); },
       R"("ShiftStateP")"},
      {"named enum at zero", [](vd::Value& v) { v.set_shift_state_value(vd::ShiftStateUnknown); },
       R"("ShiftStateUnknown")"},
      {"named enum, unknown number as a string",
       [](vd::Value& v) { v.set_shift_state_value(static_cast<vd::ShiftState>(77)); }, R"("77")"},
      {"another named enum",
       [](vd::Value& v) {
         // The expected text is taken from the generated name function, so this row does not
         // depend on how the value is spelled.
         v.set_sunroof_installed_state_value(static_cast<vd::SunroofInstalledState>(1));
       },
       "\"" + vd::SunroofInstalledState_Name(static_cast<vd::SunroofInstalledState>(1)) + "\""},
      {"generic enum", [](vd::Value& v) { v.set_charging_value(vd::ChargeStateCharging); },
       R"("ChargeStateCharging")"},
      {"generic enum, unknown number as a number",
       [](vd::Value& v) { v.set_hvac_power_value(static_cast<vd::HvacPowerState>(99)); }, "99"},
      {"generic enum at zero",
       [](vd::Value& v) { v.set_display_state_value(vd::DisplayStateUnknown); },
       R"("DisplayStateUnknown")"},
      {"tyre location, only the true positions",
       [](vd::Value& v) {
         v.mutable_tire_location_value()->set_front_left(true);
         v.mutable_tire_location_value()->set_rear_right(true);
       },
       R"({"front_left":true,"rear_right":true})"},
      {"tyre location, none true", [](vd::Value& v) { v.mutable_tire_location_value(); }, "{}"},
      {"tyre location, one true is still an object",
       [](vd::Value& v) { v.mutable_tire_location_value()->set_semi_rear_axle_left_2(true); },
       R"({"semi_rear_axle_left_2":true})"},
      {"no member set", [](vd::Value&) {}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Value for each row, so that no member set by an earlier row carries over.
    vd::Value v;
    c.set(v);
    EXPECT_EQ(encode(getDatumValue(&v)), c.want);
  }
}

TEST(MQTTPayload, ADatumWithoutAValueIsNull) {
  EXPECT_EQ(encode(getDatumValue(nullptr)), "null");
  vd::Payload p;
  // The datum has a key but no value. It must keep its place in the map with null, which differs
  // from a Value with no member set, encoded as {}.
  p.add_data()->set_key(vd::VehicleSpeed);
  auto map = payloadToMap(p);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].first, "VehicleSpeed");
  EXPECT_EQ(encode(map[0].second), "null");
}

TEST(MQTTPayload, FieldNamesAndALaterDatumReplacingAnEarlier) {
  vd::Payload p;
  // The key is a plain int so that a number outside the Field enum can be passed through the cast.
  auto add = [&](int key, double v) {
    auto* d = p.add_data();
    d->set_key(static_cast<vd::Field>(key));
    d->mutable_value()->set_double_value(v);
  };
  add(vd::VehicleSpeed, 1);
  add(vd::Odometer, 2);
  add(5000, 3);  // a key this build does not know
  add(vd::VehicleSpeed, 4);
  auto map = payloadToMap(p);
  // Four datums give three entries. The second VehicleSpeed overwrites the value in the first
  // one's place, so the order stays VehicleSpeed, Odometer, 5000 and the speed reads 4, not 1. An
  // unknown key is named by its decimal number.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].first, "VehicleSpeed");
  EXPECT_EQ(encode(map[0].second), "4");
  EXPECT_EQ(map[1].first, "Odometer");
  EXPECT_EQ(map[2].first, "5000");
}

TEST(MQTTPayload, GenericConversionOfAnyMessage) {
  // Fields without presence appear only when non-zero; nested messages are
  // never unwrapped; unwrap applies to the outer object only.
  vd::Payload p;
  p.set_vin("VIN1");
  p.mutable_created_at()->set_seconds(5);
  EXPECT_EQ(encode(getProtoValue(&p, false)), R"({"created_at":{"seconds":5},"vin":"VIN1"})");
  vd::Payload only;
  only.set_is_resend(true);
  // With a single field set, unwrap drops the object around it and leaves the bare value; without
  // unwrap the key stays.
  EXPECT_EQ(encode(getProtoValue(&only, true)), "true");
  EXPECT_EQ(encode(getProtoValue(&only, false)), R"({"is_resend":true})");
  EXPECT_EQ(encode(getProtoValue(nullptr, true)), "null");
  ::telemetry::vehicle_alerts::VehicleAlert alert;
  alert.add_audiences(::telemetry::vehicle_alerts::Customer);
  // 9 has no name in the enum. In a repeated field the fallback is made for each element, so one
  // list can mix names and numbers.
  alert.add_audiences(static_cast<::telemetry::vehicle_alerts::Audience>(9));
  EXPECT_EQ(encode(getProtoValue(&alert, false)), R"({"audiences":["Customer",9]})");
}

TEST(MQTTPayload, Timestamps) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1714557600, "2024-05-01T10:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [secs, want] : cases) {
    google::protobuf::Timestamp ts;
    ts.set_seconds(secs);
    // Nearly a full second, to show that the fraction is dropped and not rounded up. Nanos count
    // forward even before 1970, so -1 with these nanos lies just before the epoch and still prints
    // 23:59:59.
    ts.set_nanos(999'999'999);
    EXPECT_EQ(formatTimestamp(ts), want) << secs;
  }
}

TEST(MQTTPayload, AlertObjects) {
  ::telemetry::vehicle_alerts::VehicleAlert a;
  a.set_name("NotInTheObject");
  // An alert without audiences gives null and not an empty list, and times that are not set have
  // no key. The name stays out of the object; the producer puts it in the topic.
  EXPECT_EQ(encode(vehicleAlertToMqttMap(a)), R"({"Audiences":null})");
  a.add_audiences(::telemetry::vehicle_alerts::Service);
  a.add_audiences(::telemetry::vehicle_alerts::Customer);
  a.mutable_started_at()->set_seconds(1714557600);
  // Merely touching the field makes it present. EndedAt must then be printed although its seconds
  // are zero, so the conversion has to test presence and not the value.
  a.mutable_ended_at();  // set, at the epoch
  EXPECT_EQ(encode(vehicleAlertToMqttMap(a)),
            R"({"Audiences":["Service","Customer"],"EndedAt":"1970-01-01T00:00:00Z",)"
            R"("StartedAt":"2024-05-01T10:00:00Z"})");
}

TEST(MQTTPayload, ErrorObjects) {
  ::telemetry::vehicle_error::VehicleError e;
  e.set_name("NotInTheObject");
  e.set_body("bad & worse");
  EXPECT_EQ(encode(vehicleErrorToMqttMap(e)), R"({"Body":"bad \u0026 worse","Tags":null})");
  // Inserted as z, then a; the expected text has them sorted, so the output does not depend on the
  // map's own order.
  e.mutable_tags()->insert({std::string("z"), std::string("1")});
  e.mutable_tags()->insert({std::string("a"), std::string("2")});
  e.mutable_created_at()->set_seconds(1714557600);
  EXPECT_EQ(encode(vehicleErrorToMqttMap(e)),
            R"({"Body":"bad \u0026 worse","CreatedAt":"2024-05-01T10:00:00Z",)"
            R"("Tags":{"a":"2","z":"1"}})");
}

TEST(MQTTPayload, ConnectivityObjects) {
  ::telemetry::vehicle_connectivity::VehicleConnectivity c;
  c.set_vin("VIN1");
  c.set_network_interface("wifi");
  c.set_connection_id("conn-1");
  // Here an unset CreatedAt is printed as the epoch, whereas alerts and errors leave unset times
  // out. The status falls back to the name of its zero value, and the VIN and network interface
  // are not part of the object.
  EXPECT_EQ(encode(vehicleConnectivityToMqttMap(c)),
            R"({"ConnectionId":"conn-1","CreatedAt":"1970-01-01T00:00:00Z","Status":"UNKNOWN"})");
  c.set_status(::telemetry::vehicle_connectivity::DISCONNECTED);
  c.mutable_created_at()->set_seconds(1714557600);
  EXPECT_EQ(encode(vehicleConnectivityToMqttMap(c)),
            R"({"ConnectionId":"conn-1","CreatedAt":"2024-05-01T10:00:00Z",)"
            R"("Status":"DISCONNECTED"})");
}

}  // namespace
}  // namespace lumatrace::datastore::mqtt
