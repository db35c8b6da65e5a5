/*
 * Holds rewriteVehicleDataWire, which takes an encoded payload and returns a corrected one, to the
 * result of parsing, correcting and encoding with the library. Generated payloads must be accepted
 * and match byte for byte; damaged ones may be refused, but an accepted one must still match. A
 * fixed list then names layouts that must be refused. The generator and the damage use constant
 * seeds, so a failing index can be run again.
 */
#include "telemetry/vehicle_data_wire.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "protos/vehicle_data.pb.h"
#include "telemetry/transforms.h"

namespace lumatrace::telemetry {
namespace {

namespace pb = google::protobuf;
namespace vd = ::telemetry::vehicle_data;

// The full path: decode, correct, re-encode.
std::optional<std::string> fullPath(const std::string& payload, const std::string& vin) {
  vd::Payload p;
  if (!p.ParseFromString(payload)) return std::nullopt;
  // The given vin replaces whatever the payload carried.
  p.set_vin(vin);
  transformLocation(p);
  transformScientificNotation(p);
  return p.SerializeAsString();
}

// Every text must be valid UTF-8, because payloads built from them have to be accepted. The last
// one is given its length of 8, or the string would end at the zero byte.
const std::vector<std::string> kTexts = {
    "",
    "plain",
    "(40.512345 N, 101.234567 W)",
    "(10.5 S, 20.25 E)",
    "(-0 N, 0 E)",
    "(37.4 N, 122.1E)",
    "(1 X, 2 E)",
    "1.5e3",
    "-2.5E-2",
    "3.5e39",
    "-1.0e-50",
    "1e5",
    "caf\xC3\xA9 \xF0\x9F\x98\x80",
    std::string("nul\0byte", 8),
};

// Each pick advances rng_, so adding or moving one changes the payloads that follow for the same
// seed.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  vd::Payload Payload() {
    vd::Payload p;
    const int n = pick(0, 24);
    for (int i = 0; i < n; ++i) datum(*p.add_data());
    if (pick(0, 3) > 0) {
      // mutable_created_at() makes the field present even when both numbers are zero, so an empty
      // inner message occurs too.
      p.mutable_created_at()->set_seconds(pick(0, 2) == 0 ? 0 : big());
      // The few negative values matter because a negative int32 is encoded as a ten-byte varint.
      p.mutable_created_at()->set_nanos(pick(0, 2) == 0 ? 0 : pick(-5, 999999999));
    }
    if (pick(0, 1)) p.set_vin(text());
    p.set_is_resend(pick(0, 1));
    return p;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // The shift varies the size: 0 keeps all 64 bits, 63 leaves only 0 or -1, so varints of many
  // lengths occur.
  int64_t big() { return static_cast<int64_t>(rng_()) >> pick(0, 63); }
  const std::string& text() { return kTexts[pick(0, static_cast<int>(kTexts.size()) - 1)]; }

  void datum(vd::Datum& d) {
    // Location has a case of its own; among hundreds of random keys it would rarely come up, and
    // the location rule would hardly be tested.
    switch (pick(0, 5)) {
      case 0:
        break;
      case 1:
        d.set_key(vd::Location);
        break;
      case 2:
        d.set_key(static_cast<vd::Field>(pick(-3, 400)));
        break;
      default:
        d.set_key(static_cast<vd::Field>(pick(0, 271)));
    }
    // Of ten shapes, one has no value, one an empty value, three a text from kTexts, and five a
    // field picked at random.
    const int shape = pick(0, 9);
    if (shape == 0) return;  // no value
    vd::Value* v = d.mutable_value();
    if (shape == 1) return;  // value without a case
    if (shape < 5) {
      v->set_string_value(text());
      return;
    }
    // Any other case, through reflection so that every case is reached.
    const pb::Descriptor* desc = vd::Value::descriptor();
    const pb::FieldDescriptor* f = desc->field(pick(0, desc->field_count() - 1));
    const pb::Reflection* r = v->GetReflection();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(v, f, text());
        break;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(v, f, static_cast<int32_t>(big()));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(v, f, big() * (pick(0, 1) ? 1 : -1));
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: {
        // Raw bits also give infinities and NaNs. Outputs are compared as bytes, so even the bits
        // of a NaN have to agree.
        uint32_t bits = static_cast<uint32_t>(rng_());
        if (pick(0, 3) == 0) bits = 0;
        float x;
        std::memcpy(&x, &bits, sizeof x);
        r->SetFloat(v, f, x);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(v, f, pick(0, 3) == 0 ? 0.0 : static_cast<double>(big()) / 7);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(v, f, pick(0, 1));
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(v, f, pick(-2, 80));
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        // This selects the case even if the loop sets no inner field, so empty inner messages are
        // covered.
        pb::Message* m = r->MutableMessage(v, f);
        const pb::Reflection* mr = m->GetReflection();
        for (int i = 0; i < m->GetDescriptor()->field_count(); ++i) {
          const pb::FieldDescriptor* g = m->GetDescriptor()->field(i);
          if (pick(0, 1) == 0) continue;
          if (g->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) mr->SetBool(m, g, true);
          if (g->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32) {
            mr->SetInt32(m, g, pick(-100, 100));
          }
          if (g->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
            // Minus zero equals 0.0 in a comparison but has different bits, which makes it an edge
            // case for leaving out default values.
            mr->SetDouble(m, g, pick(0, 2) == 0 ? -0.0 : pick(-90, 90) / 3.0);
          }
        }
        break;
      }
      default:
        break;
    }
  }

  std::mt19937_64 rng_;
};

void expectSameAsFullPath(const std::string& payload, const std::string& vin, bool mustAccept) {
  std::string fast;
  // No payload has this count, so a rewrite that accepts without setting it fails the last check.
  int count = -1;
  const bool accepted = rewriteVehicleDataWire(payload, vin, fast, count);
  auto full = fullPath(payload, vin);
  if (mustAccept) {
    ASSERT_TRUE(accepted);
  }
  // Without mustAccept a refusal is a valid result, and there is no output to compare.
  if (!accepted) return;
  // Has to come before *full is read, since a failed parse leaves it empty.
  ASSERT_TRUE(full.has_value()) << "accepted a payload the library refuses";
  ASSERT_EQ(fast, *full);
  vd::Payload p;
  ASSERT_TRUE(p.ParseFromString(payload));
  EXPECT_EQ(count, p.data_size());
}

TEST(VehicleDataWire, CanonicalPayloadsTakeTheFastPathWithTheSameResult) {
  Generator gen(7);
  for (int i = 0; i < 3000; ++i) {
    const std::string payload = gen.Payload().SerializeAsString();
    SCOPED_TRACE(i);
    // Every seventh run passes an empty vin, which the encoding leaves out instead of writing it
    // with length zero.
    expectSameAsFullPath(payload, i % 7 == 0 ? "" : "00LSAMPLE0CAR0001", true);
    // An ASSERT in the helper returns only from the helper, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(VehicleDataWire, DamagedPayloadsAreEitherRefusedOrCorrectedExactly) {
  Generator gen(11);
  // With an engine of its own for the damage, the undamaged payloads depend on seed 11 alone.
  std::mt19937_64 rng(13);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string payload = gen.Payload().SerializeAsString();
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An edit can empty the payload, and rng() % 0 would be undefined.
    for (int e = 0; e < edits && !payload.empty(); ++e) {
      const size_t at = rng() % payload.size();
      switch (rng() % 4) {
        case 0:
          payload[at] = static_cast<char>(rng());
          break;
        case 1:
          payload.insert(at, 1, static_cast<char>(rng()));
          break;
        case 2:
          payload.erase(at, 1);
          break;
        default:
          // Cuts the payload off at a random place; at 0 nothing is left and the edits end.
          payload.resize(at);
      }
    }
    SCOPED_TRACE(i);
    std::string fast;
    int count;
    // This call only counts acceptances; the helper makes its own call and does the comparing.
    accepted += rewriteVehicleDataWire(payload, "VIN", fast, count);
    expectSameAsFullPath(payload, "VIN", false);
    if (HasFatalFailure()) return;
  }
  // The check above is only meaningful if damaged payloads are accepted too.
  EXPECT_GT(accepted, 1000);
}

// Layouts the library accepts but would write differently; they must take the
// full path.
TEST(VehicleDataWire, NonCanonicalLayoutsAreRefused) {
  // The length is given because the last byte is zero.
  const std::string datum("\x0a\x04\x08\x15\x12\x00", 6);  // key Location, empty value
  // Some literals are split before A or B because a hex escape would take that letter as one more
  // digit. Those with a zero byte carry their length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vin twice",
       "\x1a\x01"
       "A"
       "\x1a\x01"
       "B"},
      {"vin before data",
       "\x1a\x01"
       "A" +
           datum},
      {"explicit false", std::string("\x20\x00", 2)},
      {"bool written as 2", "\x20\x02"},
      {"padded varint", std::string("\x20\x81\x00", 3)},
      {"unknown field", std::string("\x28\x01", 2)},
      {"unknown value case", "\x0a\x04\x12\x02\xa0\x01"},
      {"two value cases", "\x0a\x06\x12\x04\x10\x01\x30\x01"},
      {"zero key written", std::string("\x0a\x02\x08\x00", 4)},
      {"key beyond int32", "\x0a\x06\x08\x80\x80\x80\x80\x08"},
      {"value before key", "\x0a\x04\x12\x00\x08\x01"},
      {"empty vin written", std::string("\x1a\x00", 2)},
      {"zero latitude written",
       std::string("\x0a\x0d\x12\x0b\x3a\x09\x09\x00\x00\x00\x00\x00\x00\x00\x00", 15)},
      {"not UTF-8", "\x1a\x02\xc3\x28"},
      {"wrong wire type for data", "\x08\x01"},
  };
  for (const auto& [name, payload] : cases) {
    std::string out;
    int count;
    EXPECT_FALSE(rewriteVehicleDataWire(payload, "VIN", out, count)) << name;
  }
  std::string out;
  int count;
  // The datum itself is acceptable, as the next check shows, so the vin alone causes this refusal.
  EXPECT_FALSE(rewriteVehicleDataWire(datum, "\xff", out, count)) << "vin not UTF-8";
  EXPECT_TRUE(rewriteVehicleDataWire(datum + datum, "VIN", out, count));
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace lumatrace::telemetry
