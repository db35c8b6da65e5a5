/*
 * Pins the exact bytes MarshalJSON gives for a JsonValue: tables pair values with the expected
 * text for numbers, strings, lists and objects. Further tests cover an object of 40 keys,
 * floating-point text read back with the C parser, and the refusal of NaN and the infinities. A
 * result carries either a value or an err, so the tables check ok() before they look at either.
 */
#include "datastore/mqtt/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace lumatrace::datastore::mqtt {
namespace {

struct Case {
  const char* name;
  JsonValue value;
  std::string want;
};

TEST(MQTTJSON, EncodesEachValueInItsOneForm) {
  const std::vector<Case> cases = {
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"int32 min", std::numeric_limits<int32_t>::min(), "-2147483648"},
      {"int64 keeps every digit", int64_t{9007199254740993}, "9007199254740993"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"double", 65.5, "65.5"},
      {"float 0.1 stays short", 0.1f, "0.1"},
      {"float 65.5", 65.5f, "65.5"},
      {"float widened would be long", 3.3f, "3.3"},
      {"double 0.1", 0.1, "0.1"},
      {"integral double", 100.0, "100"},
      {"negative zero", -0.0, "-0"},
      {"million is plain", 1e6, "1000000"},
      {"below 1e21 is plain", 1e20, "100000000000000000000"},
      {"1e21 uses an exponent", 1e21, "1e+21"},
      {"small exponent has no leading zero", 1e-7, "1e-7"},
      {"1e-6 is plain", 1e-6, "0.000001"},
      {"three-digit exponent", 1.5e-300, "1.5e-300"},
      {"float exponent", 1e-7f, "1e-7"},
      {"plain string", "VIN1", R"("VIN1")"},
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"control characters", std::string("\n\r\t\b\f\x01\x1f", 7), R"("\n\r\t\b\f\u0001\u001f")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"multibyte kept as is", "Grüße 🚗", "\"Grüße 🚗\""},
      {"invalid utf-8 replaced",
       std::string("a\xff"
                   "b\xc3",
                   4),
       R"("a\ufffdb\ufffd")"},
      {"overlong form replaced", std::string("\xc0\xaf", 2), R"("\ufffd\ufffd")"},
      {"surrogate replaced", std::string("\xed\xa0\x80", 3), R"("\ufffd\ufffd\ufffd")"},
      {"empty list", JsonList{}, "[]"},
      {"list", JsonList{1, "a", nullptr}, R"([1,"a",null])"},
      {"empty object", JsonObject{}, "{}"},
      {"object keys sorted by byte", JsonObject{{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}},
       R"({"B":3,"a":2,"aa":4,"b":1})"},
      {"nested", JsonObject{{"z", JsonList{JsonObject{{"y", 1}, {"x", 2}}}}, {"a", nullptr}},
       R"({"a":null,"z":[{"x":2,"y":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MarshalJSON(c.value);
    // A fatal check inside the loop ends the whole test, so the cases after a failed encoding do
    // not run.
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value, c.want);
  }
}

TEST(MQTTJSON, ObjectsWiderThanTheInlineSortBufferAreSorted) {
  JsonObject o;
  std::string want = "{";
  // Keys go in from k139 down to k100, the reverse of the wanted order. Adding 100 keeps every
  // number at three digits, so byte order and numeric order agree; without it k9 would sort after
  // k10.
  for (int i = 39; i >= 0; --i) o.emplace_back(std::string("k").append(std::to_string(100 + i)), i);
  for (int i = 0; i < 40; ++i) {
    if (i > 0) want += ',';
    want += "\"k";
    want += std::to_string(100 + i);
    want += "\":";
    want += std::to_string(i);
  }
  want += "}";
  EXPECT_EQ(MarshalJSON(o).value, want);
}

TEST(MQTTJSON, FloatsReadBackToTheSameValue) {
  // The shortest form is only useful if it is exact.
  for (float f : {0.1f, 1.0f / 3, 123456.789f, 3.4028235e38f, 1.17549435e-38f, 16777217.0f}) {
    std::string text = MarshalJSON(f).value;
    // A float's short text is exact only when read back as a float: "0.1" parsed as a double is
    // not 0.1f.
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
  }
  // 2.5e-310 is subnormal and 1.7976931348623157e308 is the largest double, so both ends of the
  // range are covered.
  for (double d : {0.1, 1.0 / 3, 2.5e-310, 1.7976931348623157e308, 123456789.123456789}) {
    std::string text = MarshalJSON(d).value;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(MQTTJSON, RefusesNaNAndInfinityAnywhereInTheValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<JsonValue, std::string>> cases = {
      {nan, "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {JsonObject{{"latitude", 1.0}, {"longitude", nan}}, "NaN"},
      {JsonList{1, JsonList{-inf}}, "-Inf"},
  };
  for (const auto& [value, word] : cases) {
    auto got = MarshalJSON(value);
    ASSERT_FALSE(got.ok());
    // The message names the offending value but not its key or index, even when it sits inside a
    // nested list or object.
    EXPECT_EQ(got.err.message(), "unsupported value: " + word);
  }
}

}  // namespace
}  // namespace lumatrace::datastore::mqtt
