#include "datastore/mqtt/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace lumatrace::datastore::mqtt {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t n = 0;
  unsigned min = 0;
  unsigned code = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, code = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, code = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

void encodeString(std::string_view s, std::string& out) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        // A subscriber may paste the payload into a web page.
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // Bytes that are not UTF-8 would make the whole message unreadable to
      // a strict parser; each bad byte becomes the replacement character.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

template <typename F>
Error encodeFloat(F f, std::string& out) {
  if (std::isnan(f)) return Error("unsupported value: NaN");
  if (std::isinf(f)) return Error(f > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
  char buf[64];
  // Plain decimal notation for the everyday range, exponent notation for the
  // very small and very large, each in its shortest round-trip form.
  F abs = std::fabs(f);
  bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // "1e-07" is written "1e-7": the exponent has no leading zero.
    auto e = text.find('e');
    if (e != std::string_view::npos && text.size() - e == 4 && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return Error();
    }
  }
  out.append(text);
  return Error();
}

template <typename I>
void encodeInteger(I i, std::string& out) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

struct Encoder {
  std::string& out;

  Error operator()(std::nullptr_t) const {
    out += "null";
    return Error();
  }
  Error operator()(bool b) const {
    out += b ? "true" : "false";
    return Error();
  }
  Error operator()(int64_t i) const {
    encodeInteger(i, out);
    return Error();
  }
  Error operator()(uint64_t u) const {
    encodeInteger(u, out);
    return Error();
  }
  Error operator()(float f) const { return encodeFloat(f, out); }
  Error operator()(double d) const { return encodeFloat(d, out); }
  Error operator()(const std::string& s) const {
    encodeString(s, out);
    return Error();
  }
  Error operator()(const JsonList& list) const {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      if (Error err = std::visit(*this, list[i].storage())) return err;
    }
    out += ']';
    return Error();
  }
  Error operator()(const JsonObject& object) const {
    // The objects here have a handful of keys: sorting pointers is cheaper
    // than keeping every object ordered while it is built.
    const std::pair<std::string, JsonValue>* small[16];
    std::vector<const std::pair<std::string, JsonValue>*> large;
    const std::pair<std::string, JsonValue>** begin = small;
    if (object.size() > std::size(small)) {
      large.resize(object.size());
      begin = large.data();
    }
    for (size_t i = 0; i < object.size(); ++i) begin[i] = &object[i];
    auto end = begin + object.size();
    std::sort(begin, end, [](const auto* a, const auto* b) { return a->first < b->first; });
    out += '{';
    for (auto it = begin; it != end; ++it) {
      if (it != begin) out += ',';
      encodeString((*it)->first, out);
      out += ':';
      if (Error err = std::visit(*this, (*it)->second.storage())) return err;
    }
    out += '}';
    return Error();
  }
};

}  // namespace

Error EncodeJSON(const JsonValue& value, std::string& out) {
  return std::visit(Encoder{out}, value.storage());
}

Result<std::string> MarshalJSON(const JsonValue& value) {
  std::string out;
  if (Error err = EncodeJSON(value, out)) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace lumatrace::datastore::mqtt
