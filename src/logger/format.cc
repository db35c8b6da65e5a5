#include "logger/format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>
#include <type_traits>

namespace lumatrace::logger::format {
namespace {

// Values are built by our own code, but some mirror device payloads; a bound
// keeps a pathological nesting from exhausting the stack of a logging thread.
constexpr int kMaxDepth = 64;

constexpr char kHex[] = "0123456789abcdef";

// Most keys already differ in their first byte; deciding there avoids a
// library call per field.
bool keyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

void appendInt(Buffer& out, int64_t v) {
  char* p = out.reserve(24);
  out.commit(static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p));
}

void appendUint(Buffer& out, uint64_t v) {
  char* p = out.reserve(24);
  out.commit(static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p));
}

void appendDigits(Buffer& out, int value, int width) {
  char buf[12];
  int n = 0;
  unsigned v = static_cast<unsigned>(value < 0 ? -value : value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // As printf's "%0*d": the sign counts towards the width.
  if (value < 0) {
    out.push_back('-');
    --width;
  }
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Decodes one UTF-8 sequence at s[i]. An invalid or truncated sequence
// yields U+FFFD with width 1, so that every bad byte is replaced on its own.
char32_t decodeRune(std::string_view s, size_t i, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  auto byte = [&](size_t k) { return static_cast<char32_t>(s[i + k]) & 0x3F; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    width = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0xFFFD;
    width = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0xFFFD;
    width = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
  }
  return 0xFFFD;
}

void appendUnicodeEscape(Buffer& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

// Bytes a JSON string carries as they are: printable ASCII except the quote,
// the backslash and the three characters an HTML-safe encoder escapes.
constexpr auto kJSONPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

// True when none of the eight bytes of `v` needs escaping in a JSON string.
// Word-at-a-time tests: a byte below 0x20 or above 0x7F, or equal to one of
// the five escaped characters.
bool plainWord(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto hasByte = [](uint64_t x, unsigned char b) {
    const uint64_t y = x ^ (kOnes * b);
    return (y - kOnes) & ~y & kHighs;
  };
  if (v & kHighs) return false;
  if ((v - kOnes * 0x20) & ~v & kHighs) return false;
  return !(hasByte(v, '"') | hasByte(v, '\\') | hasByte(v, '<') | hasByte(v, '>') |
           hasByte(v, '&'));
}

// JSON string with the escapes of an HTML-safe encoder: "<", ">" and "&"
// become \u003c, \u003e, \u0026 so a line pasted into a web page stays inert,
// and U+2028/U+2029 are escaped because script parsers treat them as line ends.
//
// Writes the escaped text of `s` (without quotes) at `p` and returns the end.
// `p` must have room for 6 * s.size() + 8 bytes: no byte grows to more than
// six ("\u00XX"), and a short tail is stored as a whole word.
char* escapeJSON(char* p, std::string_view s) {
  const char* data = s.data();
  const size_t n = s.size();
  auto escape = [&](char32_t r) {
    *p++ = '\\';
    *p++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(r >> shift) & 0xF];
  };
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (plainWord(word)) {
        std::memcpy(p, &word, 8);
        p += 8;
        i += 8;
        continue;
      }
    } else {
      // A short tail is tested as one word padded with a plain byte. The
      // word is built
      // in a register (from the string's last eight bytes when there are
      // that many) rather than through memory, which would stall the load.
      const size_t rem = n - i;
      uint64_t word = 0;
      if (n >= 8) {
        std::memcpy(&word, data + n - 8, 8);
        word >>= 8 * (8 - rem);
      } else {
        for (size_t k = 0; k < rem; ++k)
          word |= static_cast<uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
      }
      word |= 0x6161616161616161ULL << (8 * rem);
      if (plainWord(word)) {
        std::memcpy(p, &word, 8);
        p += n - i;
        break;
      }
    }
    const auto c = static_cast<unsigned char>(data[i]);
    if (kJSONPlain[c]) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
          *p++ = '\\';
          *p++ = static_cast<char>(c);
          break;
        case '\n':
          *p++ = '\\';
          *p++ = 'n';
          break;
        case '\r':
          *p++ = '\\';
          *p++ = 'r';
          break;
        case '\t':
          *p++ = '\\';
          *p++ = 't';
          break;
        default:
          escape(c);
      }
      ++i;
      continue;
    }
    size_t width;
    const char32_t r = decodeRune(s, i, width);
    if ((r == 0xFFFD && width == 1) || r == 0x2028 || r == 0x2029) {
      escape(r);
    } else {
      std::memcpy(p, data + i, width);
      p += width;
    }
    i += width;
  }
  return p;
}

constexpr size_t jsonRoom(size_t n) { return 6 * n + 8; }

void appendJSONString(Buffer& out, std::string_view s) {
  char* const begin = out.reserve(jsonRoom(s.size()) + 2);
  char* p = begin;
  *p++ = '"';
  p = escapeJSON(p, s);
  *p++ = '"';
  out.commit(static_cast<size_t>(p - begin));
}

// `,"key":` (without the comma for the first member) in one claim, since
// every member of every line pays for it.
void appendJSONKey(Buffer& out, std::string_view key, bool comma) {
  char* const begin = out.reserve(jsonRoom(key.size()) + 4);
  char* p = begin;
  if (comma) *p++ = ',';
  *p++ = '"';
  p = escapeJSON(p, key);
  *p++ = '"';
  *p++ = ':';
  out.commit(static_cast<size_t>(p - begin));
}

// Characters that a quoted text value shows as escapes rather than as
// themselves: controls, and the invisible spacing and formatting characters
// that would make a line read differently from what it holds.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x061C || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  if (r >= 0xE0000) return false;
  return true;
}

// Double-quoted form with backslash escapes: \a \b \f \n \r \t \v, \" and
// \\, \xNN for other control bytes and for bytes that are not valid UTF-8,
// \uNNNN or \UNNNNNNNN for invisible characters.
void appendQuoted(Buffer& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t width;
    const char32_t r = decodeRune(s, i, width);
    if (r == 0xFFFD && width == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      out.append(s.data() + i, width);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            appendUnicodeEscape(out, r);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
}

bool needsQuoting(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    if (!plain) return true;
  }
  return false;
}

// Shortest round-trip digits of `v` in one of two forms: the plain decimal
// form, or d.ddde±XX. The layouts differ only in where they switch: JSON
// keeps plain decimals for magnitudes in [1e-6, 1e21), the text layout, like a
// default value formatter, only for decimal exponents in [-4, 6).
template <typename F>
void appendFloat(Buffer& out, F v, bool json) {
  if (std::isnan(v) || std::isinf(v)) {
    // JSON has no token for these; a string keeps the line parseable.
    const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    if (json) {
      out.push_back('"');
      out += text;
      out.push_back('"');
    } else {
      out += text;
    }
    return;
  }
  char buf[400];
  bool exponent_form;
  if (json) {
    const F a = std::fabs(v);
    exponent_form = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  } else {
    // The decimal exponent of the shortest digits decides; it is read off
    // their scientific form.
    auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* e = std::find(buf, sci.ptr, 'e');
    int exp = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), sci.ptr, exp);
    exponent_form = v != 0 && (exp < -4 || exp >= 6);
    if (exponent_form) {
      out.append(buf, static_cast<size_t>(sci.ptr - buf));
      return;
    }
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent_form ? std::chars_format::scientific : std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

bool appendJSONValue(Buffer& out, const LogValue& value, int depth);

bool appendJSONObject(Buffer& out, const LogObject& object, int depth) {
  auto less = [](const auto* a, const auto* b) { return a->first < b->first; };
  out.push_back('{');
  bool first = true;
  auto member = [&](const std::pair<std::string, LogValue>& m) {
    appendJSONKey(out, m.first, !first);
    first = false;
    return appendJSONValue(out, m.second, depth + 1);
  };
  const bool sorted = std::is_sorted(
      object.begin(), object.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (sorted) {
    for (const auto& m : object)
      if (!member(m)) return false;
  } else {
    std::vector<const std::pair<std::string, LogValue>*> order;
    order.reserve(object.size());
    for (const auto& m : object) order.push_back(&m);
    std::sort(order.begin(), order.end(), less);
    for (const auto* m : order)
      if (!member(*m)) return false;
  }
  out.push_back('}');
  return true;
}

bool appendJSONValue(Buffer& out, const LogValue& value, int depth) {
  if (depth > kMaxDepth) return false;
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          appendInt(out, v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          appendUint(out, v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          appendFloat(out, v, true);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, LogValue::ErrorText>) {
          if (v.present)
            appendJSONString(out, v.message);
          else
            out += "null";
        } else if constexpr (std::is_same_v<T, LogList>) {
          out.push_back('[');
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            if (!appendJSONValue(out, v[i], depth + 1)) return false;
          }
          out.push_back(']');
        } else {
          return appendJSONObject(out, v, depth);
        }
        return true;
      },
      value.storage());
}

bool appendPlainValue(Buffer& out, const LogValue& value, int depth);

bool appendPlainObject(Buffer& out, const LogObject& object, int depth) {
  std::vector<const std::pair<std::string, LogValue>*> order;
  order.reserve(object.size());
  for (const auto& m : object) order.push_back(&m);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  out += "map[";
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out.push_back(' ');
    out += order[i]->first;
    out.push_back(':');
    if (!appendPlainValue(out, order[i]->second, depth + 1)) return false;
  }
  out.push_back(']');
  return true;
}

bool appendPlainValue(Buffer& out, const LogValue& value, int depth) {
  if (depth > kMaxDepth) return false;
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          appendInt(out, v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          appendUint(out, v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          appendFloat(out, v, false);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, LogValue::ErrorText>) {
          out += v.present ? std::string_view(v.message) : std::string_view("<nil>");
        } else if constexpr (std::is_same_v<T, LogList>) {
          out.push_back('[');
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(' ');
            if (!appendPlainValue(out, v[i], depth + 1)) return false;
          }
          out.push_back(']');
        } else {
          return appendPlainObject(out, v, depth);
        }
        return true;
      },
      value.storage());
}

// A field value of the text layouts: rendered, then quoted when it holds
// anything but the characters a reader can split on safely.
bool appendTextValue(Buffer& out, const LogValue& value) {
  if (value.is<std::string>()) {
    const auto& s = value.get<std::string>();
    if (needsQuoting(s))
      appendQuoted(out, s);
    else
      out += s;
    return true;
  }
  thread_local Buffer scratch;
  scratch.clear();
  const bool rendered = appendPlainValue(scratch, value, 0);
  if (rendered) {
    if (needsQuoting(scratch.view()))
      appendQuoted(out, scratch.view());
    else
      out += scratch.view();
  }
  scratch.shrinkTo(64 * 1024);
  return rendered;
}

void appendDateTime(Buffer& out, const LocalTime& t, char date_sep, char between, char time_sep) {
  appendDigits(out, t.year, 4);
  out.push_back(date_sep);
  appendDigits(out, t.month, 2);
  out.push_back(date_sep);
  appendDigits(out, t.day, 2);
  out.push_back(between);
  appendDigits(out, t.hour, 2);
  out.push_back(time_sep);
  appendDigits(out, t.minute, 2);
  out.push_back(time_sep);
  appendDigits(out, t.second, 2);
}

// The date, time and offset text changes once a second; each thread keeps
// the last one it wrote so most lines only add their fraction.
struct StampCache {
  LocalTime key{};
  bool valid = false;
  Buffer date_time;
  Buffer offset;
};

bool sameSecond(const LocalTime& a, const LocalTime& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year && a.utc_offset_seconds == b.utc_offset_seconds;
}

void appendRFC3339(Buffer& out, const LocalTime& t, bool fraction) {
  thread_local StampCache cache;
  if (!cache.valid || !sameSecond(cache.key, t)) {
    cache.date_time.clear();
    appendDateTime(cache.date_time, t, '-', 'T', ':');
    cache.offset.clear();
    if (t.utc_offset_seconds == 0) {
      cache.offset.push_back('Z');
    } else {
      int32_t off = t.utc_offset_seconds;
      cache.offset.push_back(off < 0 ? '-' : '+');
      if (off < 0) off = -off;
      appendDigits(cache.offset, off / 3600, 2);
      cache.offset.push_back(':');
      appendDigits(cache.offset, off / 60 % 60, 2);
    }
    cache.key = t;
    cache.valid = true;
  }
  out += cache.date_time.view();
  if (fraction && t.nanos != 0) {
    char digits[10];
    digits[0] = '.';
    uint32_t n = t.nanos;
    for (int i = 9; i >= 1; --i) {
      digits[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 10;
    while (digits[len - 1] == '0') --len;
    out.append(digits, len);
  }
  out += cache.offset.view();
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t width;
    decodeRune(s, i, width);
    i += width;
  }
  return n;
}

int levelColor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    default:
      return 37;
  }
}

Error nestingError() { return Error::Format("value nested deeper than {} levels", kMaxDepth); }

Error appendJSONLine(const Line& line, Buffer& out) {
  // The three fixed members take their places among the sorted fields.
  const std::string_view fixed[] = {"level", "msg", "time"};
  size_t next_fixed = 0;
  bool first = true;
  auto fixedMember = [&](size_t which) {
    if (!first) out.push_back(',');
    first = false;
    switch (which) {
      case 0:
        out += "\"level\":\"";
        out += LevelName(line.level);
        out.push_back('"');
        break;
      case 1:
        out += "\"msg\":";
        appendJSONString(out, line.message);
        break;
      default:
        out += "\"time\":\"";
        appendRFC3339(out, line.time, true);
        out.push_back('"');
    }
  };
  out.push_back('{');
  for (const Field& f : *line.fields) {
    while (next_fixed < 3 && keyLess(fixed[next_fixed], f.key)) fixedMember(next_fixed++);
    appendJSONKey(out, f.key, !first);
    first = false;
    if (!appendJSONValue(out, *f.value, 0)) return nestingError();
  }
  while (next_fixed < 3) fixedMember(next_fixed++);
  out += "}\n";
  return {};
}

Error appendTextLine(const Line& line, Buffer& out) {
  out += "time=\"";
  appendRFC3339(out, line.time, false);
  out += "\" level=";
  out += LevelName(line.level);
  if (!line.message.empty()) {
    out += " msg=";
    if (needsQuoting(line.message))
      appendQuoted(out, line.message);
    else
      out += line.message;
  }
  for (const Field& f : *line.fields) {
    out.push_back(' ');
    out += f.key;
    out.push_back('=');
    if (!appendTextValue(out, *f.value)) return nestingError();
  }
  out.push_back('\n');
  return {};
}

Error appendColorLine(const Line& line, Buffer& out) {
  const int color = levelColor(line.level);
  const std::string_view level = LevelName(line.level).substr(0, 4);
  std::string_view message = line.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  out += "\x1b[";
  appendDigits(out, color, 0);
  out.push_back('m');
  for (char c : level) out.push_back(static_cast<char>(c - 'a' + 'A'));
  out += "\x1b[0m[";
  appendDigits(out, static_cast<int>(line.uptime_seconds), 4);
  out += "] ";
  out += message;
  for (size_t n = runeCount(message); n < 44; ++n) out.push_back(' ');
  out.push_back(' ');
  for (const Field& f : *line.fields) {
    out += " \x1b[";
    appendDigits(out, color, 0);
    out.push_back('m');
    out += f.key;
    out += "\x1b[0m=";
    if (!appendTextValue(out, *f.value)) return nestingError();
  }
  out.push_back('\n');
  return {};
}

bool clashes(std::string_view key) { return key == "time" || key == "msg" || key == "level"; }

void upsert(std::vector<Field>& fields, std::string_view key, const LogValue* value) {
  auto it = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const Field& f, std::string_view k) { return keyLess(f.key, k); });
  if (it != fields.end() && it->key == key)
    it->value = value;
  else
    fields.insert(it, Field{key, value});
}

}  // namespace

void Buffer::grow(size_t n) {
  const size_t capacity = std::max(size_ + n, capacity_ * 2 + 256);
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<uint32_t>(frac),
                   static_cast<int32_t>(tm.tm_gmtoff)};
}

Error AppendLine(Layout layout, const Line& line, Buffer& out) {
  switch (layout) {
    case Layout::kJSON:
      return appendJSONLine(line, out);
    case Layout::kText:
      return appendTextLine(line, out);
    case Layout::kColor:
      return appendColorLine(line, out);
  }
  return {};
}

void MergeFields(const LogInfo& base, const LogInfo& info, std::string_view extra_key,
                 const LogValue* extra, std::vector<Field>& out) {
  out.clear();
  bool clash = false;
  auto add = [&](const std::string& key, const LogValue& value) {
    clash |= clashes(key);
    out.push_back(Field{key, &value});
  };
  auto b = base.begin();
  auto i = info.begin();
  while (b != base.end() || i != info.end()) {
    if (i == info.end() || (b != base.end() && keyLess(b->first, i->first))) {
      add(b->first, b->second);
      ++b;
    } else {
      if (b != base.end() && !keyLess(i->first, b->first)) ++b;
      add(i->first, i->second);
      ++i;
    }
  }
  if (!extra_key.empty()) {
    clash |= clashes(extra_key);
    upsert(out, extra_key, extra);
  }
  if (!clash) return;
  static constexpr std::pair<std::string_view, std::string_view> kClashes[] = {
      {"level", "fields.level"}, {"msg", "fields.msg"}, {"time", "fields.time"}};
  for (const auto& [name, renamed] : kClashes) {
    auto it = std::lower_bound(out.begin(), out.end(), name,
                               [](const Field& f, std::string_view k) { return f.key < k; });
    if (it == out.end() || it->key != name) continue;
    const LogValue* moved = it->value;
    out.erase(it);
    upsert(out, renamed, moved);
  }
}

Error AppendPlain(Buffer& out, const LogValue& value) {
  if (!appendPlainValue(out, value, 0)) return nestingError();
  return {};
}

Error AppendJSON(Buffer& out, const LogValue& value) {
  if (!appendJSONValue(out, value, 0)) return nestingError();
  return {};
}

void AppendJSONString(Buffer& out, std::string_view s) { appendJSONString(out, s); }

void AppendDatePrefix(Buffer& out, const LocalTime& t) {
  appendDateTime(out, t, '/', ' ', ':');
  out.push_back(' ');
}

}  // namespace lumatrace::logger::format
