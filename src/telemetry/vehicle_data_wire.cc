#include "telemetry/vehicle_data_wire.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "protos/vehicle_data.pb.h"
#include "telemetry/transforms.h"

namespace lumatrace::telemetry {
namespace {

static_assert(std::endian::native == std::endian::little, "fixed-width fields are copied raw");

namespace pb = google::protobuf;
namespace vd = ::telemetry::vehicle_data;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// How a field is checked. Canonical layout is what the library writes: for
// fields without presence the default is never written; bools are 0 or 1;
// 32-bit integers are either non-negative below 2^31 or sign-extended.
enum class Kind : uint8_t {
  kUnknown,
  kInt32,  // int32 and enums
  kInt64,
  kBool,
  kFloat,
  kDouble,
  kString,
  kMessage,
};

struct Field {
  Kind kind = Kind::kUnknown;
  uint32_t wireType = 0;
  const struct Shape* message = nullptr;
};

// The fields of one message type by number, for the types a Value can hold;
// built once from the compiled-in descriptors.
struct Shape {
  std::array<Field, 64> fields{};
  bool oneof = false;  // Value: exactly one case, and its default is written
};

Kind kindOf(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_ENUM:
      return Kind::kInt32;
    case pb::FieldDescriptor::TYPE_INT64:
      return Kind::kInt64;
    case pb::FieldDescriptor::TYPE_BOOL:
      return Kind::kBool;
    case pb::FieldDescriptor::TYPE_FLOAT:
      return Kind::kFloat;
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return Kind::kDouble;
    case pb::FieldDescriptor::TYPE_STRING:
      return Kind::kString;
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return Kind::kMessage;
    default:
      return Kind::kUnknown;
  }
}

uint32_t wireTypeOf(Kind k) {
  switch (k) {
    case Kind::kFloat:
      return kFixed32;
    case Kind::kDouble:
      return kFixed64;
    case Kind::kString:
    case Kind::kMessage:
      return kLen;
    default:
      return kVarint;
  }
}

struct Shapes {
  Shape value;
  Shape location;
  Shape doors;
  Shape time;
  Shape tires;
  Shape timestamp;
};

void fill(Shape& shape, const pb::Descriptor* d, const Shapes& all) {
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->number() >= static_cast<int>(shape.fields.size()) || f->is_repeated()) continue;
    Field& field = shape.fields[f->number()];
    field.kind = kindOf(f);
    field.wireType = wireTypeOf(field.kind);
    if (field.kind == Kind::kMessage) {
      const pb::Descriptor* m = f->message_type();
      if (m == vd::LocationValue::descriptor()) {
        field.message = &all.location;
      } else if (m == vd::Doors::descriptor()) {
        field.message = &all.doors;
      } else if (m == vd::Time::descriptor()) {
        field.message = &all.time;
      } else if (m == vd::TireLocation::descriptor()) {
        field.message = &all.tires;
      } else {
        field.kind = Kind::kUnknown;
      }
    }
  }
}

const Shapes& shapes() {
  static const Shapes* s = [] {
    auto* all = new Shapes();
    all->value.oneof = true;
    fill(all->value, vd::Value::descriptor(), *all);
    fill(all->location, vd::LocationValue::descriptor(), *all);
    fill(all->doors, vd::Doors::descriptor(), *all);
    fill(all->time, vd::Time::descriptor(), *all);
    fill(all->tires, vd::TireLocation::descriptor(), *all);
    fill(all->timestamp, pb::Timestamp::descriptor(), *all);
    return all;
  }();
  return *s;
}

class Reader {
 public:
  explicit Reader(std::string_view s)
      : p_(reinterpret_cast<const uint8_t*>(s.data())), end_(p_ + s.size()) {}

  bool done() const { return p_ == end_; }
  const char* pos() const { return reinterpret_cast<const char*>(p_); }

  // Only minimal encodings: the library never writes a padded varint.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      if (shift == 63 && b > 1) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return b != 0 || shift == 0;
    }
    return false;
  }

  bool tag(uint32_t& number, uint32_t& wireType) {
    uint64_t t;
    if (!varint(t) || t > 0xffffffffu) return false;
    number = static_cast<uint32_t>(t >> 3);
    wireType = static_cast<uint32_t>(t & 7);
    return number != 0;
  }

  bool bytes(std::string_view& out) {
    uint64_t n;
    if (!varint(n) || n > static_cast<uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

  bool fixed(size_t n, uint64_t& bits) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    bits = 0;
    std::memcpy(&bits, p_, n);
    p_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

bool validInt32(uint64_t v) { return v < (uint64_t{1} << 31) || v >= ~uint64_t{0} - 0x7fffffff; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The
// library's check is the same; refusing more would only cost the fast path.
bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t k = 2; k < n; ++k) {
      if ((p[k] & 0xc0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

// One scalar or nested field's content, already past its tag. `inOneof`
// fields are written even when they hold the default.
bool checkField(Reader& r, const Field& f, bool inOneof, std::string_view* text);

// A message whose fields are each at most once, in number order.
bool checkMessage(std::string_view bytes, const Shape& shape, std::string_view* text,
                  uint32_t* setCase) {
  Reader r(bytes);
  uint32_t last = 0;
  while (!r.done()) {
    uint32_t number, wireType;
    if (!r.tag(number, wireType) || number <= last) return false;
    if (shape.oneof && last != 0) return false;
    if (number >= shape.fields.size()) return false;
    const Field& f = shape.fields[number];
    if (f.kind == Kind::kUnknown || f.wireType != wireType) return false;
    if (!checkField(r, f, shape.oneof, text)) return false;
    last = number;
  }
  if (setCase) *setCase = last;
  return true;
}

bool checkField(Reader& r, const Field& f, bool inOneof, std::string_view* text) {
  uint64_t v;
  std::string_view s;
  switch (f.kind) {
    case Kind::kInt32:
      return r.varint(v) && validInt32(v) && (inOneof || v != 0);
    case Kind::kInt64:
      return r.varint(v) && (inOneof || v != 0);
    case Kind::kBool:
      return r.varint(v) && (v == 1 || (inOneof && v == 0));
    case Kind::kFloat:
      return r.fixed(4, v) && (inOneof || v != 0);
    case Kind::kDouble:
      return r.fixed(8, v) && (inOneof || v != 0);
    case Kind::kString:
      if (!r.bytes(s) || !validUtf8(s) || (!inOneof && s.empty())) return false;
      if (text) *text = s;
      return true;
    case Kind::kMessage:
      return r.bytes(s) && checkMessage(s, *f.message, nullptr, nullptr);
    case Kind::kUnknown:
      break;
  }
  return false;
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putDouble(std::string& out, uint32_t number, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  if (bits == 0) return;  // not written, as for any default
  putVarint(out, (number << 3) | kFixed64);
  char b[8];
  std::memcpy(b, &bits, sizeof b);
  out.append(b, sizeof b);
}

// Appends field `number` holding `content` as a length-delimited field.
void putLen(std::string& out, uint32_t number, std::string_view content) {
  putVarint(out, (number << 3) | kLen);
  putVarint(out, content.size());
  out.append(content);
}

// Appends one datum whose value was replaced: the original key bytes, then the
// new value.
void putDatum(std::string& out, std::string_view keyField, std::string_view newValue,
              std::string& scratch) {
  scratch.clear();
  scratch.append(keyField);
  putLen(scratch, 2, newValue);
  putLen(out, 1, scratch);
}

constexpr uint32_t kValueStringCase = vd::Value::kStringValue;
constexpr uint32_t kValueLocationCase = vd::Value::kLocationValue;

}  // namespace

bool rewriteVehicleDataWire(std::string_view payload, std::string_view vin, std::string& out,
                            int& dataCount) {
  // The full path writes a vin that is not UTF-8 too, but could not read it
  // back; such a record must keep the message decoded there.
  if (!validUtf8(vin)) return false;
  const Shapes& all = shapes();
  out.clear();
  out.reserve(payload.size() + vin.size() + 64);
  dataCount = 0;
  Reader r(payload);
  uint32_t last = 0;
  bool vinWritten = false;
  bool locationSeen = false;
  // Rewritten data are assembled in buffers kept per thread, so that a
  // rewrite costs no allocation once a connection's thread has seen one.
  thread_local std::string value;
  thread_local std::string scratch;
  std::string fixed;
  auto writeVin = [&] {
    if (!vinWritten && !vin.empty()) putLen(out, 3, vin);
    vinWritten = true;
  };

  while (!r.done()) {
    const char* fieldStart = r.pos();
    uint32_t number, wireType;
    if (!r.tag(number, wireType)) return false;
    if (number < last || (number == last && number != 1)) return false;
    last = number;
    if (number >= 3) writeVin();
    std::string_view content;
    switch (number) {
      case 1: {
        if (wireType != kLen || !r.bytes(content)) return false;
        ++dataCount;
        // Datum: key (a nonzero int32), then value, each at most once.
        Reader d(content);
        uint64_t key = 0;
        std::string_view keyField;
        std::string_view valueBytes;
        bool hasValue = false;
        uint32_t datumLast = 0;
        while (!d.done()) {
          const char* at = d.pos();
          uint32_t n, wt;
          if (!d.tag(n, wt) || n <= datumLast) return false;
          datumLast = n;
          if (n == 1 && wt == kVarint) {
            if (!d.varint(key) || key == 0 || !validInt32(key)) return false;
            keyField = std::string_view(at, static_cast<size_t>(d.pos() - at));
          } else if (n == 2 && wt == kLen) {
            if (!d.bytes(valueBytes)) return false;
            hasValue = true;
          } else {
            return false;
          }
        }
        std::string_view text;
        uint32_t setCase = 0;
        if (hasValue && !checkMessage(valueBytes, all.value, &text, &setCase)) return false;
        const bool isString = hasValue && setCase == kValueStringCase && !text.empty();
        bool replaced = false;
        if (key == vd::Location && !locationSeen) {
          locationSeen = true;
          if (isString) {
            auto location = ParseLocation(text);
            if (location.ok()) {
              scratch.clear();
              putDouble(scratch, 1, location.value.latitude());
              putDouble(scratch, 2, location.value.longitude());
              value.clear();
              putLen(value, kValueLocationCase, scratch);
              putDatum(out, keyField, value, scratch);
              replaced = true;
            }
          }
        }
        if (!replaced && isString && rewriteScientificNotation(text, fixed)) {
          value.clear();
          putLen(value, kValueStringCase, fixed);
          putDatum(out, keyField, value, scratch);
          replaced = true;
        }
        if (!replaced) out.append(fieldStart, static_cast<size_t>(r.pos() - fieldStart));
        break;
      }
      case 2:
        if (wireType != kLen || !r.bytes(content)) return false;
        if (!checkMessage(content, all.timestamp, nullptr, nullptr)) return false;
        out.append(fieldStart, static_cast<size_t>(r.pos() - fieldStart));
        break;
      case 3:
        if (wireType != kLen || !r.bytes(content)) return false;
        if (content.empty() || !validUtf8(content)) return false;
        break;
      case 4: {
        uint64_t v;
        if (wireType != kVarint || !r.varint(v) || v != 1) return false;
        out.append(fieldStart, static_cast<size_t>(r.pos() - fieldStart));
        break;
      }
      default:
        return false;
    }
  }
  writeVin();
  return true;
}

}  // namespace lumatrace::telemetry
