/*
 * Checks the payload corrections: location text into coordinates, scientific notation into
 * fixed-point text, and millisecond timestamps into seconds and nanos. Tables of cases are run by
 * loops that name the failing row. Location parsing is tested by itself and then through whole
 * payloads, where the choice of datum matters too. The transforms change a message in place, so
 * the tests build one, call the transform once and read the same message again.
 */
#include "telemetry/transforms.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace lumatrace::telemetry {
namespace {

namespace vd = ::telemetry::vehicle_data;

struct LocationCase {
  std::string text;
  std::optional<std::pair<double, double>> location;  // empty: must fail
  std::string error;  // expected text when it is fixed; empty otherwise
};

// A letter may touch its number, yet "122.1E" is refused where "122.1W" passes, since an E right
// after digits also reads as the start of an exponent. Space may stand before a letter and after
// the comma, but not before the comma or the opening parenthesis. Text after the closing
// parenthesis is ignored.
TEST(ParseLocation, ScanningRules) {
  const std::vector<LocationCase> cases = {
      {"(40.512345 N, 101.234567 W)", std::pair{40.512345, -101.234567}, ""},
      {"(37.4N,122.1W)", std::pair{37.4, -122.1}, ""},
      {"(10.5 S, 20.25 W)", std::pair{-10.5, -20.25}, ""},
      {"(10.5 S, 20.25 E)", std::pair{-10.5, 20.25}, ""},
      {"(  -1.5   N,   +2e1   E  )", std::pair{-1.5, 20.0}, ""},
      {"(1 N, 2 E)trailing text", std::pair{1.0, 2.0}, ""},
      {"(.5 N, 5. E)", std::pair{0.5, 5.0}, ""},
      {"(37.4 N, 122.1E)", std::nullopt, ""},
      {"(37.4 N , 122.1 E)", std::nullopt, ""},
      {"(37.4 X, 122.1 E)", std::nullopt, "invalid location format: (37.4 X, 122.1 E)"},
      {"(37.4 N, 122.1 N)", std::nullopt, "invalid location format: (37.4 N, 122.1 N)"},
      {"(37.4 n, 122.1 e)", std::nullopt, "invalid location format: (37.4 n, 122.1 e)"},
      {"(37.4 E, 122.1 N)", std::nullopt, "invalid location format: (37.4 E, 122.1 N)"},
      {" (37.4 N, 122.1 E)", std::nullopt, ""},
      {"37.4 N, 122.1 E", std::nullopt, ""},
      {"(37.4 N, 122.1 E", std::nullopt, ""},
      {"(37.4 N, 122.1 E]", std::nullopt, ""},
      {"(N, 122.1 E)", std::nullopt, ""},
      {"(37.4 N 122.1 E)", std::nullopt, ""},
      {"(1e999 N, 1 E)", std::nullopt, ""},
      // Too small for a double: read as zero, not refused.
      {"(1e-400 N, 2 E)", std::pair{0.0, 2.0}, ""},
      {"(3 S, -1e-400 W)", std::pair{-3.0, 0.0}, ""},
      {"(4.9e-324 N, 1 E)", std::pair{4.9e-324, 1.0}, ""},
      {"(37.4", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseLocation(c.text);
    if (c.location) {
      // ASSERT leaves the whole test, so r.value is not read after a failed parse.
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_DOUBLE_EQ(r.value.latitude(), c.location->first);
      EXPECT_DOUBLE_EQ(r.value.longitude(), c.location->second);
    } else {
      EXPECT_FALSE(r.ok());
      // The fixed text belongs to input of the right shape whose letters are not N or S first and
      // E or W second. It repeats the input whole.
      if (!c.error.empty()) {
        EXPECT_EQ(r.err.message(), c.error);
      }
    }
  }
}

// A hemisphere is one character, which may take several bytes.
TEST(ParseLocation, HemisphereIsOneCharacter) {
  // Both bytes must be taken as one letter. A scan that took only the first would meet the second
  // where the comma belongs.
  auto r = ParseLocation("(1 \xC3\x91, 2 E)");
  EXPECT_EQ(r.err.message(), "invalid location format: (1 \xC3\x91, 2 E)");
}

vd::Datum* addString(vd::Payload& p, vd::Field key, const std::string& text) {
  vd::Datum* d = p.add_data();
  d->set_key(key);
  d->mutable_value()->set_string_value(text);
  return d;
}

TEST(TransformLocation, OnlyTheFirstLocationDatumIsParsed) {
  vd::Payload p;
  addString(p, vd::VehicleName, "(1 N, 2 E)");
  addString(p, vd::Location, "(10.5 S, 20.25 W)");
  addString(p, vd::Location, "(1 N, 2 E)");
  transformLocation(p);
  // string_value() gives an empty string when another case is set, so this also shows that the
  // value kept its type.
  EXPECT_EQ(p.data(0).value().string_value(), "(1 N, 2 E)");
  ASSERT_EQ(p.data(1).value().value_case(), vd::Value::kLocationValue);
  EXPECT_DOUBLE_EQ(p.data(1).value().location_value().latitude(), -10.5);
  EXPECT_DOUBLE_EQ(p.data(1).value().location_value().longitude(), -20.25);
  EXPECT_EQ(p.data(2).value().string_value(), "(1 N, 2 E)");
}

// A Location datum that yields no coordinates still counts as the first one: it stays as it was,
// and the good text after it is not tried.
TEST(TransformLocation, FirstLocationThatCannotBeParsedStopsTheSearch) {
  struct Case {
    std::string name;
    std::function<void(vd::Datum&)> first;
  };
  const std::vector<Case> cases = {
      {"bad text", [](vd::Datum& d) { d.mutable_value()->set_string_value("somewhere"); }},
      {"empty text", [](vd::Datum& d) { d.mutable_value()->set_string_value(""); }},
      {"already a location",
       [](vd::Datum& d) { d.mutable_value()->mutable_location_value()->set_latitude(3); }},
      {"not a string", [](vd::Datum& d) { d.mutable_value()->set_double_value(1); }},
      {"no value", [](vd::Datum&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vd::Payload p;
    vd::Datum* first = p.add_data();
    first->set_key(vd::Location);
    c.first(*first);
    addString(p, vd::Location, "(1 N, 2 E)");
    // Comparing bytes also tells a missing value from an empty string, which string_value() could
    // not.
    const std::string before = p.data(0).SerializeAsString();
    transformLocation(p);
    EXPECT_EQ(p.data(0).SerializeAsString(), before);
    EXPECT_EQ(p.data(1).value().string_value(), "(1 N, 2 E)");
  }
}

// A match needs a decimal point, a digit on at least one side of it, and an exponent with digits.
// It must cover the whole text, so a space or a final newline prevents it.
TEST(ScientificNotation, Pattern) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.5e3", true},    {"-2.5E-2", true},  {"+1.e5", true},  {".5e1", true},
      {"1.0E+10", true},  {"1e5", false},     {"42", false},    {"1.5", false},
      {".e5", false},     {"1.5e", false},    {"1.5e+", false}, {" 1.5e3", false},
      {"1.5e3 ", false},  {"1.5e3\n", false}, {"1,5e3", false}, {"0x1.8p1", false},
      {"--1.5e3", false}, {"1.5e3.2", false}, {"", false},
  };
  for (const auto& [text, match] : cases) {
    EXPECT_EQ(isScientificNotation(text), match) << text;
  }
}

// The number passes through a float, as 1.23456789e8 shows: floats are 8 apart there and the
// nearest is 123456792. Text beyond the float range, like 3.5e39, is kept, while a number too
// small becomes zero with its sign.
TEST(ScientificNotation, RewritesAsFivePlaceFixedPoint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.5e3", "1500.00000"},
      {"-2.5E-2", "-0.02500"},
      {"1.23456789e8", "123456792.00000"},
      {"3.5e39", "3.5e39"},
      {"-3.5e39", "-3.5e39"},
      {"3.4028235e38", "340282346638528859811704183484516925440.00000"},
      {"-1.0e-9", "-0.00000"},
      {"1.0e-50", "0.00000"},
      {"-1.0e-50", "-0.00000"},
      {"+1.25e0", "1.25000"},
      {"1.e5", "100000.00000"},
      {".5e1", "5.00000"},
      {"42", "42"},
      {"1e5", "1e5"},
      {"", ""},
  };
  vd::Payload p;
  for (const auto& c : cases) addString(p, vd::Odometer, c.first);
  // A datum that is not text must come through unchanged, even beside text that is rewritten.
  p.add_data()->mutable_value()->set_double_value(1.5e3);
  transformScientificNotation(p);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(p.data(static_cast<int>(i)).value().string_value(), cases[i].second)
        << cases[i].first;
  }
  EXPECT_EQ(p.data(static_cast<int>(cases.size())).value().double_value(), 1.5e3);
}

// The limit is 315576000000: that value is split, while one less is left alone with its nanos.
// Splitting 1700000000123 gives 1700000000 seconds, and the remainder 123 becomes 123000000 nanos
// in place of the 5 that was there.
TEST(ConvertTimestamp, MillisecondsInTheSecondsField) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int64_t wantSeconds;
    int32_t wantNanos;
  };
  const std::vector<Case> cases = {
      {1700000000123, 5, 1700000000, 123000000},
      {1700000000, 5, 1700000000, 5},
      {315576000000, 7, 315576000, 0},
      {315575999999, 7, 315575999999, 7},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp t;
    t.set_seconds(c.seconds);
    t.set_nanos(c.nanos);
    convertTimestamp(t);
    EXPECT_EQ(t.seconds(), c.wantSeconds) << c.seconds;
    EXPECT_EQ(t.nanos(), c.wantNanos) << c.seconds;
  }
}

TEST(TransformTimestamp, ConvertsAlertTimesButNotCreatedAt) {
  ::telemetry::vehicle_alerts::VehicleAlerts alerts;
  alerts.mutable_created_at()->set_seconds(1700000000123);
  auto* a = alerts.add_alerts();
  a->mutable_started_at()->set_seconds(1700000000123);
  a->mutable_ended_at()->set_seconds(1700000000);
  auto* b = alerts.add_alerts();
  b->mutable_ended_at()->set_seconds(1700000001999);
  transformTimestamp(alerts);
  EXPECT_EQ(alerts.created_at().seconds(), 1700000000123);
  EXPECT_EQ(a->started_at().seconds(), 1700000000);
  EXPECT_EQ(a->started_at().nanos(), 123000000);
  EXPECT_EQ(a->ended_at().seconds(), 1700000000);
  // The transform must test for presence first: a mutable accessor would create the missing start
  // time, and it would then be written out.
  EXPECT_FALSE(b->has_started_at());
  EXPECT_EQ(b->ended_at().seconds(), 1700000001);
  EXPECT_EQ(b->ended_at().nanos(), 999000000);
}

}  // namespace
}  // namespace lumatrace::telemetry
