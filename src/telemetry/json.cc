#include "telemetry/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace lumatrace::telemetry {
namespace {

namespace pb = google::protobuf;

// What a JSON value is written from; chosen once per field when its plan is
// built so that the hot loop switches on a small enum instead of asking the
// descriptor every time.
enum class Kind : uint8_t {
  kInt32,
  kUInt32,
  kInt64,
  kUInt64,
  kFloat,
  kDouble,
  kBool,
  kString,
  kBytes,
  kEnum,
  kMessage,
};

struct EnumPlan {
  // Quoted names indexed by number, for the numbers 0..size-1; numbers
  // outside use the descriptor, and numbers without a name are written bare.
  std::vector<std::string> dense;
  const pb::EnumDescriptor* descriptor = nullptr;
};

struct MessagePlan;

struct ValuePlan {
  Kind kind = Kind::kInt32;
  const EnumPlan* enumPlan = nullptr;
  const MessagePlan* messagePlan = nullptr;
};

struct FieldPlan {
  const pb::FieldDescriptor* field = nullptr;
  std::string key;  // "jsonName":
  ValuePlan value;
  bool repeated = false;
  bool map = false;
  // A singular non-message field with explicit presence: written when set.
  bool onlyWhenSet = false;
  // Map entries: key and value fields of the entry message.
  const pb::FieldDescriptor* mapKey = nullptr;
  const pb::FieldDescriptor* mapValue = nullptr;
  ValuePlan mapValuePlan;
};

struct MessagePlan {
  const pb::Descriptor* descriptor = nullptr;
  // The reflection of the compiled-in class, when there is one. A message of
  // that class only holds messages of compiled-in classes, so below such a
  // root this saves asking every sub-message for its reflection.
  const pb::Reflection* generated = nullptr;
  bool timestamp = false;
  const pb::FieldDescriptor* seconds = nullptr;
  const pb::FieldDescriptor* nanos = nullptr;
  // Indexed like the descriptor's fields.
  std::vector<FieldPlan> fields;
  // What to write, in declaration order: a field, or a whole oneof (its
  // cases are declared together) of which only the set case is written, so
  // that a oneof with many cases costs one question instead of one per case.
  struct Member {
    int field = -1;
    int oneof = -1;
  };
  std::vector<Member> members;
};

// The plans of compiled-in types are built once and kept for the life of the
// process; types of a pool built at run time get a cache of their own for one
// call, since their descriptors may be freed (and their addresses reused).
class PlanCache {
 public:
  const MessagePlan* Get(const pb::Descriptor* d) {
    {
      std::shared_lock lock(mu_);
      auto it = messages_.find(d);
      if (it != messages_.end()) return it->second.get();
    }
    std::unique_lock lock(mu_);
    return build(d);
  }

 private:
  const MessagePlan* build(const pb::Descriptor* d) {
    auto it = messages_.find(d);
    if (it != messages_.end()) return it->second.get();
    // Inserted before its fields are planned, so that recursive types find it.
    MessagePlan* plan = messages_.emplace(d, std::make_unique<MessagePlan>()).first->second.get();
    plan->descriptor = d;
    if (d->file()->pool() == pb::DescriptorPool::generated_pool()) {
      if (const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d)) {
        plan->generated = proto->GetReflection();
      }
    }
    if (d->full_name() == "google.protobuf.Timestamp") {
      plan->timestamp = true;
      plan->seconds = d->FindFieldByNumber(1);
      plan->nanos = d->FindFieldByNumber(2);
      return plan;
    }
    plan->fields.reserve(d->field_count());
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      FieldPlan fp;
      fp.field = f;
      fp.key = quote(f->json_name()) + ":";
      fp.repeated = f->is_repeated();
      fp.map = f->is_map();
      if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
        if (o->field(0) == f) plan->members.push_back({-1, o->index()});
      } else {
        fp.onlyWhenSet = !fp.repeated && f->has_presence() &&
                         f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE;
        plan->members.push_back({i, -1});
      }
      if (fp.map) {
        fp.mapKey = f->message_type()->map_key();
        fp.mapValue = f->message_type()->map_value();
        fp.mapValuePlan = valuePlan(fp.mapValue);
      } else {
        fp.value = valuePlan(f);
      }
      plan->fields.push_back(std::move(fp));
    }
    return plan;
  }

  ValuePlan valuePlan(const pb::FieldDescriptor* f) {
    ValuePlan v;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        v.kind = Kind::kInt32;
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        v.kind = Kind::kUInt32;
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        v.kind = Kind::kInt64;
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        v.kind = Kind::kUInt64;
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        v.kind = Kind::kFloat;
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        v.kind = Kind::kDouble;
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        v.kind = Kind::kBool;
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        v.kind = f->type() == pb::FieldDescriptor::TYPE_BYTES ? Kind::kBytes : Kind::kString;
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        v.kind = Kind::kEnum;
        v.enumPlan = enumPlan(f->enum_type());
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        v.kind = Kind::kMessage;
        v.messagePlan = build(f->message_type());
        break;
    }
    return v;
  }

  const EnumPlan* enumPlan(const pb::EnumDescriptor* e) {
    auto it = enums_.find(e);
    if (it != enums_.end()) return it->second.get();
    auto plan = std::make_unique<EnumPlan>();
    plan->descriptor = e;
    int maxDense = -1;
    for (int i = 0; i < e->value_count(); ++i) {
      int n = e->value(i)->number();
      // A table for the leading dense numbers; sparse enums fall back to the
      // descriptor's lookup.
      if (n >= 0 && n < 4 * e->value_count() + 16) maxDense = std::max(maxDense, n);
    }
    plan->dense.resize(maxDense + 1);
    for (int n = 0; n <= maxDense; ++n) {
      if (const auto* v = e->FindValueByNumber(n)) plan->dense[n] = quote(v->name());
    }
    return enums_.emplace(e, std::move(plan)).first->second.get();
  }

  // Names in our schemas are identifiers; nothing in them needs escaping.
  static std::string quote(const std::string& s) { return "\"" + s + "\""; }

  std::shared_mutex mu_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>> messages_;
  std::unordered_map<const pb::EnumDescriptor*, std::unique_ptr<EnumPlan>> enums_;
};

PlanCache& plans() {
  static PlanCache* cache = new PlanCache();
  return *cache;
}

template <typename T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Finite numbers are written with the shorter of two fixed precisions that
// reads back to the same value (6 or 9 significant digits for float, 15 or 17
// for double), as the protobuf printer writes them, so that both produce the
// same number for every value. That printer also takes the long form for
// every subnormal float, whose short form its reader flags as underflow.
template <typename T>
void appendReal(std::string& out, T v, int shortPrecision, int longPrecision) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, shortPrecision);
  T back{};
  auto p = std::from_chars(buf, r.ptr, back);
  const bool subnormalFloat = std::is_same_v<T, float> && std::fpclassify(v) == FP_SUBNORMAL;
  if (p.ec != std::errc() || back != v || subnormalFloat) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, longPrecision);
  }
  out.append(buf, r.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

void appendU16Escape(std::string& out, uint32_t unit) {
  char b[6] = {
      '\\',           'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
      kHex[unit & 15]};
  out.append(b, 6);
}

// Code points beyond ASCII that the protobuf printer writes as \u escapes:
// C1 controls and the invisible formatting characters, which some consumers
// mishandle when they arrive raw.
bool escapedCodePoint(uint32_t cp) {
  return (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x600 && cp <= 0x603) || cp == 0x6dd ||
         cp == 0x70f || cp == 0x17b4 || cp == 0x17b5 || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x206a && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) ||
         (cp >= 0x1d173 && cp <= 0x1d17a) || cp == 0xe0001 || (cp >= 0xe0020 && cp <= 0xe007f);
}

// 0: copy as is; 1: needs an escape; 2: first byte of a multi-byte sequence.
constexpr auto kAsciiClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t[0x7f] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// are not well-formed UTF-8.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
  uint8_t c = b(0);
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    cp = ((c & 0x1f) << 6) | (b(1) & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    cp = ((c & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    cp = ((c & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    if (cp < 0x10000 || cp > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    uint8_t cls = kAsciiClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (cls == 1) {
      switch (c) {
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          appendU16Escape(out, c);
      }
      ++i;
    } else {
      uint32_t cp = 0;
      size_t n = decodeUtf8(s, i, cp);
      if (n == 0) {
        // Not UTF-8 (only possible for text set by the server itself; parsing
        // refuses it): dropped, as the protobuf printer does, so the output
        // stays valid JSON.
        ++i;
      } else if (!escapedCodePoint(cp)) {
        out.append(s.data() + i, n);
        i += n;
      } else {
        if (cp >= 0x10000) {
          uint32_t v = cp - 0x10000;
          appendU16Escape(out, 0xd800 + (v >> 10));
          appendU16Escape(out, 0xdc00 + (v & 0x3ff));
        } else {
          appendU16Escape(out, cp);
        }
        i += n;
      }
    }
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void appendBase64(std::string& out, std::string_view s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[k])); };
  for (; i + 3 <= s.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    char b[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                 kAlphabet[v & 63]};
    out.append(b, 4);
  }
  if (size_t rest = s.size() - i; rest > 0) {
    uint32_t v = u(i) << 16;
    if (rest == 2) v |= u(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

void appendEnum(std::string& out, const EnumPlan& plan, int n) {
  if (n >= 0 && static_cast<size_t>(n) < plan.dense.size()) {
    if (!plan.dense[n].empty()) {
      out += plan.dense[n];
      return;
    }
  } else if (const auto* v = plan.descriptor->FindValueByNumber(n)) {
    out.push_back('"');
    out += v->name();
    out.push_back('"');
    return;
  }
  appendInt(out, n);
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z

void appendDigits(char*& p, uint64_t v, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  p += width;
}

Error appendTimestamp(std::string& out, int64_t seconds, int32_t nanos,
                      const pb::FieldDescriptor* field) {
  if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds || nanos < 0 ||
      nanos > 999999999) {
    return Error::Format("timestamp out of range in {}: seconds {}, nanos {}",
                         field ? field->full_name() : std::string("google.protobuf.Timestamp"),
                         seconds, nanos);
  }
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t secOfDay = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[40];
  char* p = buf;
  *p++ = '"';
  appendDigits(p, static_cast<uint64_t>(y), 4);
  *p++ = '-';
  appendDigits(p, m, 2);
  *p++ = '-';
  appendDigits(p, d, 2);
  *p++ = 'T';
  appendDigits(p, static_cast<uint64_t>(secOfDay / 3600), 2);
  *p++ = ':';
  appendDigits(p, static_cast<uint64_t>(secOfDay / 60 % 60), 2);
  *p++ = ':';
  appendDigits(p, static_cast<uint64_t>(secOfDay % 60), 2);
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1000000 == 0) {
      appendDigits(p, static_cast<uint64_t>(nanos / 1000000), 3);
    } else if (nanos % 1000 == 0) {
      appendDigits(p, static_cast<uint64_t>(nanos / 1000), 6);
    } else {
      appendDigits(p, static_cast<uint64_t>(nanos), 9);
    }
  }
  *p++ = 'Z';
  *p++ = '"';
  out.append(buf, p);
  return {};
}

class Writer {
 public:
  Writer(std::string& out, bool generated) : out_(out), generated_(generated) {}

  Error message(const pb::Message& m, const MessagePlan& plan, const pb::FieldDescriptor* via) {
    const pb::Reflection* r = generated_ ? plan.generated : m.GetReflection();
    if (plan.timestamp) {
      return appendTimestamp(out_, r->GetInt64(m, plan.seconds), r->GetInt32(m, plan.nanos), via);
    }
    out_.push_back('{');
    bool first = true;
    for (const MessagePlan::Member& member : plan.members) {
      int index = member.field;
      if (member.oneof >= 0) {
        const pb::FieldDescriptor* set =
            r->GetOneofFieldDescriptor(m, plan.descriptor->oneof_decl(member.oneof));
        if (set == nullptr) continue;
        index = set->index();
      }
      const FieldPlan& f = plan.fields[index];
      if (f.onlyWhenSet && !r->HasField(m, f.field)) continue;
      if (!first) out_.push_back(',');
      first = false;
      out_ += f.key;
      Error err;
      if (f.map) {
        err = mapField(m, r, f);
      } else if (f.repeated) {
        err = repeatedField(m, r, f);
      } else {
        err = singular(m, r, f.field, f.value);
      }
      if (err) return err;
    }
    out_.push_back('}');
    return {};
  }

 private:
  Error singular(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f,
                 const ValuePlan& v) {
    switch (v.kind) {
      case Kind::kInt32:
        appendInt(out_, r->GetInt32(m, f));
        break;
      case Kind::kUInt32:
        appendInt(out_, r->GetUInt32(m, f));
        break;
      case Kind::kInt64:
        out_.push_back('"');
        appendInt(out_, r->GetInt64(m, f));
        out_.push_back('"');
        break;
      case Kind::kUInt64:
        out_.push_back('"');
        appendInt(out_, r->GetUInt64(m, f));
        out_.push_back('"');
        break;
      case Kind::kFloat:
        appendReal(out_, r->GetFloat(m, f), 6, 9);
        break;
      case Kind::kDouble:
        appendReal(out_, r->GetDouble(m, f), 15, 17);
        break;
      case Kind::kBool:
        out_ += r->GetBool(m, f) ? "true" : "false";
        break;
      case Kind::kString: {
        std::string scratch;
        appendString(out_, r->GetStringReference(m, f, &scratch));
        break;
      }
      case Kind::kBytes: {
        std::string scratch;
        appendBase64(out_, r->GetStringReference(m, f, &scratch));
        break;
      }
      case Kind::kEnum:
        appendEnum(out_, *v.enumPlan, r->GetEnumValue(m, f));
        break;
      case Kind::kMessage:
        if (!r->HasField(m, f)) {
          out_ += "null";
          break;
        }
        return message(r->GetMessage(m, f), *v.messagePlan, f);
    }
    return {};
  }

  Error element(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f,
                const ValuePlan& v, int i) {
    switch (v.kind) {
      case Kind::kInt32:
        appendInt(out_, r->GetRepeatedInt32(m, f, i));
        break;
      case Kind::kUInt32:
        appendInt(out_, r->GetRepeatedUInt32(m, f, i));
        break;
      case Kind::kInt64:
        out_.push_back('"');
        appendInt(out_, r->GetRepeatedInt64(m, f, i));
        out_.push_back('"');
        break;
      case Kind::kUInt64:
        out_.push_back('"');
        appendInt(out_, r->GetRepeatedUInt64(m, f, i));
        out_.push_back('"');
        break;
      case Kind::kFloat:
        appendReal(out_, r->GetRepeatedFloat(m, f, i), 6, 9);
        break;
      case Kind::kDouble:
        appendReal(out_, r->GetRepeatedDouble(m, f, i), 15, 17);
        break;
      case Kind::kBool:
        out_ += r->GetRepeatedBool(m, f, i) ? "true" : "false";
        break;
      case Kind::kString: {
        std::string scratch;
        appendString(out_, r->GetRepeatedStringReference(m, f, i, &scratch));
        break;
      }
      case Kind::kBytes: {
        std::string scratch;
        appendBase64(out_, r->GetRepeatedStringReference(m, f, i, &scratch));
        break;
      }
      case Kind::kEnum:
        appendEnum(out_, *v.enumPlan, r->GetRepeatedEnumValue(m, f, i));
        break;
      case Kind::kMessage:
        return message(r->GetRepeatedMessage(m, f, i), *v.messagePlan, f);
    }
    return {};
  }

  Error repeatedField(const pb::Message& m, const pb::Reflection* r, const FieldPlan& f) {
    out_.push_back('[');
    const int n = r->FieldSize(m, f.field);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out_.push_back(',');
      if (Error err = element(m, r, f.field, f.value, i)) return err;
    }
    out_.push_back(']');
    return {};
  }

  // Map keys are JSON strings whatever their type.
  void mapKey(const pb::Message& entry, const pb::Reflection* r, const pb::FieldDescriptor* k) {
    switch (k->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        appendString(out_, r->GetStringReference(entry, k, &scratch));
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        out_ += r->GetBool(entry, k) ? "\"true\"" : "\"false\"";
        return;
      default:
        break;
    }
    out_.push_back('"');
    switch (k->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        appendInt(out_, r->GetInt32(entry, k));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        appendInt(out_, r->GetUInt32(entry, k));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        appendInt(out_, r->GetInt64(entry, k));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        appendInt(out_, r->GetUInt64(entry, k));
        break;
      default:
        break;
    }
    out_.push_back('"');
  }

  Error mapField(const pb::Message& m, const pb::Reflection* r, const FieldPlan& f) {
    out_.push_back('{');
    const int n = r->FieldSize(m, f.field);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out_.push_back(',');
      const pb::Message& entry = r->GetRepeatedMessage(m, f.field, i);
      const pb::Reflection* er = entry.GetReflection();
      mapKey(entry, er, f.mapKey);
      out_.push_back(':');
      // A map value is never absent: an entry without one holds the default.
      Error err =
          f.mapValuePlan.kind == Kind::kMessage
              ? message(er->GetMessage(entry, f.mapValue), *f.mapValuePlan.messagePlan, f.mapValue)
              : singular(entry, er, f.mapValue, f.mapValuePlan);
      if (err) return err;
    }
    out_.push_back('}');
    return {};
  }

  std::string& out_;
  const bool generated_;
};

}  // namespace

Error AppendMessageJSON(const google::protobuf::Message& message, std::string& out) {
  const pb::Descriptor* d = message.GetDescriptor();
  if (d->file()->pool() != pb::DescriptorPool::generated_pool()) {
    PlanCache local;
    return Writer(out, false).message(message, *local.Get(d), nullptr);
  }
  const MessagePlan* plan = plans().Get(d);
  const bool generated = plan->generated != nullptr && message.GetReflection() == plan->generated;
  return Writer(out, generated).message(message, *plan, nullptr);
}

Result<std::string> MessageToJSON(const google::protobuf::Message& message) {
  Result<std::string> result;
  result.value.reserve(1024);
  result.err = AppendMessageJSON(message, result.value);
  return result;
}

}  // namespace lumatrace::telemetry
