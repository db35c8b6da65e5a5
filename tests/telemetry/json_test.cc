/*
 * Checks MessageToJSON in two ways: against exact JSON text for chosen cases, and against the
 * output of protobuf's own JSON printer for wider input. The exact cases fix what a comparison of
 * parsed values cannot see, namely member order, escapes and digits. The comparison by value goes
 * through expectSameAsLibrary, which uses addNulls to add the null members the library leaves out
 * and then compares both parsed documents. One test converts the same message from several
 * threads, and the last builds its schema at run time.
 */
#include "telemetry/json.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"
#include "protos/vehicle_metric.pb.h"

namespace lumatrace::telemetry {
namespace {

namespace pb = google::protobuf;
namespace vd = ::telemetry::vehicle_data;
namespace json = boost::json;

// Returns the text even when the conversion fails: EXPECT_TRUE records the failure and goes on,
// since the fatal ASSERT macros cannot be used in a function that returns a value.
std::string toJSON(const pb::Message& m) {
  auto r = MessageToJSON(m);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.value;
}

// Fields that were never set still appear: a repeated field as [], an unset message as null, a
// bool as false. The expected text is compared as a string, so a changed member order fails here
// too.
TEST(MessageJSON, EmptyVehicleDataWritesEveryMemberInOrder) {
  vd::Payload p;
  p.set_vin("00LSAMPLE0CAR0001");
  EXPECT_EQ(toJSON(p),
            R"({"data":[],"createdAt":null,"vin":"00LSAMPLE0CAR0001","isResend":false})");
}

TEST(MessageJSON, DatumValues) {
  struct Case {
    std::string name;
    std::function<void(vd::Datum&)> fill;
    std::string json;
  };
  // The first two cases differ only in presence: a value that was never touched is null, while
  // mutable_value marks it present with no case chosen and gives {}. In the long case the number
  // is -(2^53 + 1), which a double cannot hold, so it is expected in quotes. A case set to its
  // zero value still counts as set, because a oneof records which member was chosen.
  const std::vector<Case> cases = {
      {"no value", [](vd::Datum&) {}, R"({"key":"Unknown","value":null})"},
      {"value without case", [](vd::Datum& d) { d.mutable_value(); },
       R"({"key":"Unknown","value":{}})"},
      {"unknown key",
       [](vd::Datum& d) {
         // 400 has no name in the Field enum, and proto3 keeps such values, so the number itself
         // is expected in place of a name.
         d.set_key(static_cast<vd::Field>(400));
         d.mutable_value()->set_int_value(-3);
       },
       R"({"key":400,"value":{"intValue":-3}})"},
      {"long", [](vd::Datum& d) { d.mutable_value()->set_long_value(-9007199254740993); },
       R"({"key":"Unknown","value":{"longValue":"-9007199254740993"}})"},
      {"enum case",
       [](vd::Datum& d) {
         d.set_key(vd::Gear);
         d.mutable_value()->set_shift_state_value(vd::ShiftStateD);
       },
       R"({"key":"Gear","value":{"shiftStateValue":"ShiftStateD"}})"},
      {"unknown enum case",
       [](vd::Datum& d) {
         d.mutable_value()->set_hvil_status_value(static_cast<vd::HvilStatus>(9));
       },
       R"({"key":"Unknown","value":{"hvilStatusValue":9}})"},
      {"zero enum case is still the set case",
       [](vd::Datum& d) { d.mutable_value()->set_charging_value(vd::ChargeStateUnknown); },
       R"({"key":"Unknown","value":{"chargingValue":"ChargeStateUnknown"}})"},
      {"message case with defaults", [](vd::Datum& d) { d.mutable_value()->mutable_door_value(); },
       R"({"key":"Unknown","value":{"doorValue":{"DriverFront":false,"DriverRear":false,)"
       R"("PassengerFront":false,"PassengerRear":false,"TrunkFront":false,"TrunkRear":false}}})"},
      {"location",
       [](vd::Datum& d) {
         d.set_key(vd::Location);
         d.mutable_value()->mutable_location_value()->set_latitude(-10.5);
         d.mutable_value()->mutable_location_value()->set_longitude(0.1);
       },
       R"({"key":"Location","value":{"locationValue":{"latitude":-10.5,"longitude":0.1}}})"},
      {"time", [](vd::Datum& d) { d.mutable_value()->mutable_time_value()->set_minute(5); },
       R"({"key":"Unknown","value":{"timeValue":{"hour":0,"minute":5,"second":0}}})"},
      {"invalid", [](vd::Datum& d) { d.mutable_value()->set_invalid(true); },
       R"({"key":"Unknown","value":{"invalid":true}})"},
  };
  for (const auto& c : cases) {
    vd::Datum d;
    c.fill(d);
    EXPECT_EQ(toJSON(d), c.json) << c.name;
  }
}

TEST(MessageJSON, Numbers) {
  struct Case {
    double d;
    std::string text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // JSON has no number form for infinities and NaN, so they are expected as quoted strings, and -0
  // keeps its sign. The digits are not always the shortest that read back: 1.2345678 would give
  // the same float, yet nine digits, 1.23456776, are expected. 16777216 is 2^24 and is written
  // without an exponent, while 1e21 gets one.
  const std::vector<std::pair<float, std::string>> floats = {
      {1.5f, "1.5"},         {0.1f, "0.1"},           {1.2345678f, "1.23456776"},
      {-0.0f, "-0"},         {1e21f, "1e+21"},        {16777216.f, "16777216"},
      {inf, "\"Infinity\""}, {-inf, "\"-Infinity\""}, {std::nanf(""), "\"NaN\""},
  };
  for (const auto& [f, text] : floats) {
    vd::Value v;
    v.set_float_value(f);
    EXPECT_EQ(toJSON(v), R"({"floatValue":)" + text + "}") << f;
  }
  // 1.0000000000000002 is the next double after 1 and needs all 17 significant digits, while 0.1
  // stays short. The exponent has a sign and at least two digits, so 1e-7 becomes 1e-07.
  const std::vector<std::pair<double, std::string>> doubles = {
      {0.1, "0.1"},
      {1.0000000000000002, "1.0000000000000002"},
      {1e-7, "1e-07"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {std::numeric_limits<double>::infinity(), "\"Infinity\""},
      {std::nan(""), "\"NaN\""},
  };
  for (const auto& [d, text] : doubles) {
    vd::Value v;
    v.set_double_value(d);
    EXPECT_EQ(toJSON(v), R"({"doubleValue":)" + text + "}") << d;
  }
}

// Numbers are written exactly as the library's printer writes them, over a
// spread of bit patterns (normal, subnormal, huge, tiny, integral).
TEST(MessageJSON, NumbersMatchTheLibraryTextForRandomBitPatterns) {
  std::mt19937_64 rng(20240601);
  pb::util::JsonPrintOptions options;
  for (int i = 0; i < 3000; ++i) {
    uint64_t bits = rng();
    vd::Value v;
    // Even rounds test floats and odd rounds doubles. Random bit patterns tend to be very large or
    // very small numbers, so rounds ending in 0 or 1 use simple fractions instead: round 20 takes
    // a multiple of 1/8 below 12500, round 21 a multiple of 1/1024 below 977, round 22 a raw
    // pattern.
    if (i % 2 == 0) {
      float f;
      uint32_t b32 = static_cast<uint32_t>(bits);
      // Copying the bytes reads the bits as a float without a cast that would break the aliasing
      // rules. A NaN pattern causes no false mismatch, because texts are compared below.
      std::memcpy(&f, &b32, sizeof f);
      v.set_float_value(i % 10 == 0 ? static_cast<float>(bits % 100000) / 8 : f);
    } else {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      v.set_double_value(i % 10 == 1 ? static_cast<double>(bits % 1000000) / 1024 : d);
    }
    std::string theirs;
    ASSERT_TRUE(pb::util::MessageToJsonString(v, &theirs, options).ok());
    ASSERT_EQ(toJSON(v), theirs) << v.ShortDebugString();
  }
}

TEST(MessageJSON, Timestamps) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string text;  // empty: out of range
  };
  // The fraction has no digits, or 3, 6 or 9: 123000000 ns gives .123, 1000 ns gives .000001 and 1
  // ns gives .000000001. Nanos count forward also before 1970, so -1 s with 999999999 ns is one
  // nanosecond before the epoch. The accepted range runs from the first second of year 1 to the
  // last of year 9999; one second beyond either end fails, and so do nanos of -1 or 1000000000.
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 123000000, "2023-11-14T22:13:20.123Z"},
      {1700000000, 1000, "2023-11-14T22:13:20.000001Z"},
      {1700000000, 1, "2023-11-14T22:13:20.000000001Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {-62135596801, 0, ""},
      {253402300800, 0, ""},
      {1700000000123, 0, ""},
      {0, -1, ""},
      {0, 1000000000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    vd::Payload p;
    p.mutable_created_at()->set_seconds(c.seconds);
    p.mutable_created_at()->set_nanos(c.nanos);
    auto r = MessageToJSON(p);
    if (c.text.empty()) {
      EXPECT_FALSE(r.ok());
      EXPECT_NE(r.err.message().find("timestamp"), std::string::npos) << r.err.message();
    } else {
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value,
                R"({"data":[],"createdAt":")" + c.text + R"(","vin":"","isResend":false})");
    }
  }
}

TEST(MessageJSON, StringEscapes) {
  // Left is the UTF-8 input, right the expected JSON text. Angle brackets, control characters, DEL
  // and invisible characters such as U+00AD and U+200B are escaped, while & and / are not. Above
  // U+FFFF an escape is a surrogate pair: U+1D173 less 0x10000 is 0xD173, whose upper bits give
  // d834 and lower ten bits dd73. The input that starts with a zero byte needs its explicit
  // length, as it would otherwise end at that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"q\"b\\s/", "q\\\"b\\\\s/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\\u007f"},
      {"<a>&", "\\u003ca\\u003e&"},
      {"\xC2\x80\xC2\xAD\xC3\xA9", "\\u0080\\u00ad\xC3\xA9"},
      {"\xE2\x80\xA8\xE2\x80\x8B\xEF\xBB\xBF\xE2\x82\xAC", "\\u2028\\u200b\\ufeff\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9D\x85\xB3", "\\ud834\\udd73"},
      {"\xF3\xA0\x80\x81", "\\udb40\\udc01"},
  };
  for (const auto& [in, out] : cases) {
    ::telemetry::vehicle_connectivity::VehicleConnectivity c;
    c.set_network_interface(in);
    EXPECT_EQ(toJSON(c), R"({"vin":"","connectionId":"","status":"UNKNOWN","createdAt":null,)"
                         R"("networkInterface":")" +
                             out + "\"}")
        << in;
  }
}

TEST(MessageJSON, RepeatedEnumsAndMaps) {
  ::telemetry::vehicle_alerts::VehicleAlert alert;
  EXPECT_EQ(toJSON(alert), R"({"name":"","audiences":[],"startedAt":null,"endedAt":null})");
  alert.add_audiences(::telemetry::vehicle_alerts::Customer);
  alert.add_audiences(static_cast<::telemetry::vehicle_alerts::Audience>(7));
  EXPECT_EQ(toJSON(alert),
            R"({"name":"","audiences":["Customer",7],"startedAt":null,"endedAt":null})");

  ::telemetry::vehicle_error::VehicleError error;
  EXPECT_EQ(toJSON(error), R"({"createdAt":null,"name":"","tags":{},"body":""})");
  (*error.mutable_tags())["k\"1"] = "v1";
  // The quote in the map key must be escaped like one in a value. With a second entry the text
  // could vary, as protobuf leaves the order of map entries undefined.
  EXPECT_EQ(toJSON(error), R"({"createdAt":null,"name":"","tags":{"k\"1":"v1"},"body":""})");
}

// The library's printer leaves unset message fields out; the mapping we write
// has them as null. Adds those members to the library's output so that the
// two can be compared as values.
void addNulls(const pb::Message& m, json::value& v) {
  if (!v.is_object()) return;
  json::object& obj = v.as_object();
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  if (d->full_name() == "google.protobuf.Timestamp") return;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Scalars and enums are already in the library's output, as expectSameAsLibrary asks for
    // default values; only unset messages are missing.
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_map()) {
      const pb::FieldDescriptor* key = f->message_type()->map_key();
      const pb::FieldDescriptor* value = f->message_type()->map_value();
      if (value->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      // as_object needs the map to be in the library's output, which holds for an empty map as
      // well when defaults are printed.
      json::object& entries = obj[f->json_name()].as_object();
      for (int k = 0; k < r->FieldSize(m, f); ++k) {
        const pb::Message& entry = r->GetRepeatedMessage(m, f, k);
        const pb::Reflection* er = entry.GetReflection();
        // JSON member names are strings, so the entry is looked up by its key as text: true or
        // false, the string itself, or the digits of an integer, so that key -3 is found under
        // "-3".
        std::string name;
        if (key->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) {
          name = er->GetBool(entry, key) ? "true" : "false";
        } else if (key->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
          name = er->GetString(entry, key);
        } else {
          pb::TextFormat::PrintFieldValueToString(entry, key, -1, &name);
        }
        addNulls(er->GetMessage(entry, value), entries[name]);
      }
    } else if (f->is_repeated()) {
      if (auto* arr = obj.if_contains(f->json_name())) {
        for (int k = 0; k < r->FieldSize(m, f); ++k) {
          addNulls(r->GetRepeatedMessage(m, f, k), arr->as_array()[k]);
        }
      }
    } else if (r->HasField(m, f)) {
      addNulls(r->GetMessage(m, f), obj[f->json_name()]);
    } else if (f->real_containing_oneof() == nullptr) {
      // Only unset messages outside a oneof become null. An unset oneof member is left out on both
      // sides: a Datum without a value gets "value":null, but a Value holding a float gets no
      // locationValue. real_containing_oneof ignores the oneof that protobuf makes for a proto3
      // optional field, so such a field gets null.
      obj[f->json_name()] = nullptr;
    }
  }
}

// Compares by value, not by text: Boost.JSON objects are equal whatever the order of their
// members, and parsing removes differences in escapes. A failed ASSERT in here returns from this
// helper only, and the calling test goes on; the trace shows which message was being compared.
void expectSameAsLibrary(const pb::Message& m) {
  SCOPED_TRACE(m.ShortDebugString());
  std::string mine = toJSON(m);
  std::string theirs;
  pb::util::JsonPrintOptions options;
  // Without this option the library leaves out zeros, empty strings and empty lists, which
  // MessageToJSON writes.
  options.always_print_primitive_fields = true;
  ASSERT_TRUE(pb::util::MessageToJsonString(m, &theirs, options).ok());
  json::value expected = json::parse(theirs);
  addNulls(m, expected);
  json::value actual = json::parse(mine);
  EXPECT_EQ(actual, expected) << "mine:   " << mine << "\nlibrary: " << theirs;
}

TEST(MessageJSON, SameValuesAsTheLibraryForEverySchema) {
  vd::Payload p;
  p.set_vin("VIN");
  p.set_is_resend(true);
  p.mutable_created_at()->set_seconds(1700000000);
  p.mutable_created_at()->set_nanos(5000000);
  // mutable_value makes the value present even if the caller sets nothing in it, which the Version
  // entry below relies on.
  auto add = [&](vd::Field key) {
    vd::Datum* d = p.add_data();
    d->set_key(key);
    return d->mutable_value();
  };
  add(vd::VehicleName)->set_string_value("Red \"car\" <3 \xE2\x80\xA8 caf\xC3\xA9");
  add(vd::Soc)->set_int_value(-42);
  add(vd::Odometer)->set_long_value(int64_t{1} << 60);
  add(vd::PackVoltage)->set_float_value(398.76f);
  add(vd::PackCurrent)->set_float_value(1.2345678f);
  add(vd::VehicleSpeed)->set_double_value(88.123456789012345);
  add(vd::BatteryLevel)->set_double_value(-1e-300);
  // Infinity and the NaN after it arrive as strings; a NaN held as a number would never equal
  // itself and would fail the comparison.
  add(vd::InsideTemp)->set_double_value(std::numeric_limits<double>::infinity());
  add(vd::OutsideTemp)->set_float_value(std::nanf(""));
  add(vd::Locked)->set_boolean_value(true);
  add(vd::Location)->mutable_location_value()->set_latitude(40.512345);
  add(vd::ChargeState)->set_charging_value(vd::ChargeStateCharging);
  add(vd::Gear)->set_shift_state_value(static_cast<vd::ShiftState>(77));
  add(vd::DoorState)->mutable_door_value()->set_trunkrear(true);
  add(vd::TpmsHardWarnings)->mutable_tire_location_value()->set_semi_middle_axle_left_2(true);
  add(vd::ScheduledDepartureTime)->mutable_time_value()->set_hour(7);
  add(vd::HvacAutoMode)->set_hvac_auto_mode_value(vd::HvacAutoModeStateOverride);
  add(vd::Cabin48vPortKeepOn)->set_cabin_port_keep_on_value(vd::CabinPortKeepOnStateOn);
  add(static_cast<vd::Field>(999))->set_invalid(true);
  // This entry has a value with no case, written as {}; the one added next has no value at all and
  // must give null.
  add(vd::Version);
  p.add_data();
  expectSameAsLibrary(p);
  expectSameAsLibrary(vd::Payload());

  ::telemetry::vehicle_alerts::VehicleAlerts alerts;
  alerts.set_vin("VIN");
  auto* a = alerts.add_alerts();
  a->set_name("battery_cell_overheat");
  a->add_audiences(::telemetry::vehicle_alerts::Service);
  a->add_audiences(static_cast<::telemetry::vehicle_alerts::Audience>(12));
  a->mutable_started_at()->set_seconds(1700000000);
  a->mutable_started_at()->set_nanos(123456789);
  // An alert with nothing set makes addNulls reach into array elements: its startedAt and endedAt
  // must be null.
  alerts.add_alerts();
  expectSameAsLibrary(alerts);

  ::telemetry::vehicle_error::VehicleErrors errors;
  auto* e = errors.add_errors();
  e->set_name("err");
  e->set_body("line1\nline2\t\x01");
  (*e->mutable_tags())["a"] = "1";
  (*e->mutable_tags())["b\xC3\xA9"] = "\\";
  e->mutable_created_at()->set_seconds(-62135596800);
  errors.add_errors();
  expectSameAsLibrary(errors);

  ::telemetry::vehicle_connectivity::VehicleConnectivity c;
  c.set_vin("VIN");
  c.set_connection_id("3f1c");
  c.set_status(::telemetry::vehicle_connectivity::DISCONNECTED);
  c.mutable_created_at()->set_seconds(253402300799);
  expectSameAsLibrary(c);
  c.set_status(static_cast<::telemetry::vehicle_connectivity::ConnectivityEvent>(5));
  expectSameAsLibrary(c);

  ::telemetry::vehicle_metrics::VehicleMetrics metrics;
  auto* m = metrics.add_metrics();
  m->set_name("cpu");
  m->set_value(0.3);
  (*m->mutable_tags())["core"] = "0";
  expectSameAsLibrary(metrics);
}

// Many connections convert records at once, also the first time a type is
// seen, while its plan is being built.
TEST(MessageJSON, ConcurrentConversions) {
  ::telemetry::vehicle_metrics::VehicleMetrics metrics;
  metrics.set_vin("VIN");
  auto* m = metrics.add_metrics();
  m->set_name("cpu");
  (*m->mutable_tags())["core"] = "0";
  // createdAt is never set and value keeps its default, so they show as null and 0. A single tag
  // keeps the text independent of map order.
  const std::string want =
      R"({"metrics":[{"name":"cpu","tags":{"core":"0"},"value":0}],"createdAt":null,"vin":"VIN"})";
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // The threads share the message and only read it. Each compares on its own and raises the
    // atomic counter for a correct result; a failed or garbled conversion is simply not counted.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = MessageToJSON(metrics);
        if (r.ok() && r.value == want) ++good;
      }
    });
  }
  // The lambdas hold references to locals, so the threads must end before the counter is read and
  // the function returns. The total must be 8 * 200 = 1600.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 200);
}

// The writer works from reflection alone; a schema built at run time with
// every kind of field shows the kinds our record schemas do not use.
TEST(MessageJSON, SameValuesAsTheLibraryForEveryFieldKind) {
  // A map is written here in the form descriptors use: a repeated field of a nested type marked
  // map_entry, whose name must follow from the field's, by_int giving ByIntEntry. All contains
  // itself through child and as the value of by_bool, so the writer also has to cope with a
  // recursive type.
  pb::FileDescriptorProto file;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(
      R"pb(
        name: "kinds.proto"
        package: "kinds"
        syntax: "proto3"
        dependency: "google/protobuf/timestamp.proto"
        enum_type {
          name: "Color"
          value { name: "RED" number: 0 }
          value { name: "BLUE" number: 5 }
        }
        message_type {
          name: "All"
          field { name: "i32" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL }
          field { name: "u32" number: 2 type: TYPE_UINT32 label: LABEL_OPTIONAL }
          field { name: "s32" number: 3 type: TYPE_SINT32 label: LABEL_OPTIONAL }
          field { name: "f32" number: 4 type: TYPE_FIXED32 label: LABEL_OPTIONAL }
          field { name: "sf32" number: 5 type: TYPE_SFIXED32 label: LABEL_OPTIONAL }
          field { name: "i64" number: 6 type: TYPE_INT64 label: LABEL_OPTIONAL }
          field { name: "u64" number: 7 type: TYPE_UINT64 label: LABEL_OPTIONAL }
          field { name: "s64" number: 8 type: TYPE_SINT64 label: LABEL_OPTIONAL }
          field { name: "f64" number: 9 type: TYPE_FIXED64 label: LABEL_OPTIONAL }
          field { name: "sf64" number: 10 type: TYPE_SFIXED64 label: LABEL_OPTIONAL }
          field { name: "raw" number: 11 type: TYPE_BYTES label: LABEL_OPTIONAL }
          field { name: "raws" number: 12 type: TYPE_BYTES label: LABEL_REPEATED }
          field { name: "dbls" number: 13 type: TYPE_DOUBLE label: LABEL_REPEATED }
          field { name: "flts" number: 14 type: TYPE_FLOAT label: LABEL_REPEATED }
          field { name: "longs" number: 15 type: TYPE_INT64 label: LABEL_REPEATED }
          field { name: "uints" number: 16 type: TYPE_UINT32 label: LABEL_REPEATED }
          field { name: "flags" number: 17 type: TYPE_BOOL label: LABEL_REPEATED }
          field { name: "texts" number: 18 type: TYPE_STRING label: LABEL_REPEATED }
          field {
            name: "colors"
            number: 19
            type: TYPE_ENUM
            type_name: ".kinds.Color"
            label: LABEL_REPEATED
          }
          field {
            name: "times"
            number: 20
            type: TYPE_MESSAGE
            type_name: ".google.protobuf.Timestamp"
            label: LABEL_REPEATED
          }
          field {
            name: "by_int"
            number: 21
            type: TYPE_MESSAGE
            type_name: ".kinds.All.ByIntEntry"
            label: LABEL_REPEATED
          }
          field {
            name: "by_bool"
            number: 22
            type: TYPE_MESSAGE
            type_name: ".kinds.All.ByBoolEntry"
            label: LABEL_REPEATED
          }
          field {
            name: "child"
            number: 23
            type: TYPE_MESSAGE
            type_name: ".kinds.All"
            label: LABEL_OPTIONAL
          }
          nested_type {
            name: "ByIntEntry"
            options { map_entry: true }
            field { name: "key" number: 1 type: TYPE_SINT64 label: LABEL_OPTIONAL }
            field {
              name: "value"
              number: 2
              type: TYPE_ENUM
              type_name: ".kinds.Color"
              label: LABEL_OPTIONAL
            }
          }
          nested_type {
            name: "ByBoolEntry"
            options { map_entry: true }
            field { name: "key" number: 1 type: TYPE_BOOL label: LABEL_OPTIONAL }
            field {
              name: "value"
              number: 2
              type: TYPE_MESSAGE
              type_name: ".kinds.All"
              label: LABEL_OPTIONAL
            }
          }
        }
      )pb",
      &file));
  // The generated pool serves as the underlay, so the import of timestamp.proto is found there.
  pb::DescriptorPool pool(pb::DescriptorPool::generated_pool());
  const pb::FileDescriptor* fd = pool.BuildFile(file);
  ASSERT_NE(fd, nullptr);
  const pb::Descriptor* all = fd->FindMessageTypeByName("All");
  // The factory owns the prototypes and must outlive the messages made from them; declared after
  // the pool and before the messages, it is destroyed in the right order.
  pb::DynamicMessageFactory factory(&pool);
  std::unique_ptr<pb::Message> empty(factory.GetPrototype(all)->New());
  expectSameAsLibrary(*empty);

  // Several values sit at the limits of their types, such as u64 at 2^64 - 1 and the subnormal
  // 5e-324, and the enum numbers 3 and 9 have no name. Strings of 0 to 3 bytes go through each
  // base64 padding: "", "YQ==", "YWI=" and "YWJj". The by_bool entry for false gives no value and
  // so stands for an empty message, whose child must still be null.
  std::unique_ptr<pb::Message> m(factory.GetPrototype(all)->New());
  ASSERT_TRUE(pb::TextFormat::ParseFromString(R"pb(
                                                i32: -7
                                                u32: 4294967295
                                                s32: -2147483648
                                                f32: 7
                                                sf32: -8
                                                i64: -9223372036854775808
                                                u64: 18446744073709551615
                                                s64: -1
                                                f64: 1
                                                sf64: -2
                                                raw: "\000\001\377ab"
                                                raws: ""
                                                raws: "a"
                                                raws: "ab"
                                                raws: "abc"
                                                dbls: 0
                                                dbls: -0.5
                                                dbls: 1e300
                                                dbls: 5e-324
                                                flts: 3.4028235e38
                                                flts: 1e-45
                                                flts: 0.3
                                                longs: 0
                                                longs: 42
                                                uints: 1
                                                flags: true
                                                flags: false
                                                texts: ""
                                                texts: "\342\200\250"
                                                colors: BLUE
                                                colors: 3
                                                times { seconds: 1 nanos: 10 }
                                                times {}
                                                by_int { key: -3 value: BLUE }
                                                by_int { key: 4 value: 9 }
                                                by_bool {
                                                  key: true
                                                  value { i32: 1 }
                                                }
                                                by_bool { key: false }
                                                child { child { texts: "deep" } }
                                              )pb",
                                              m.get()));
  expectSameAsLibrary(*m);
}

}  // namespace
}  // namespace lumatrace::telemetry
