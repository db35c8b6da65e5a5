#include "telemetry/transforms.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace lumatrace::telemetry {
namespace {

namespace vd = ::telemetry::vehicle_data;

// A cursor over the location text that scans the way the pattern
// "(%f %1s, %f %1s)" does: verbs skip leading blanks, literals must match
// exactly, and a number is the longest prefix that can continue a decimal
// float (so an "E" right after the digits starts an exponent).
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ >= s_.size(); }

  void skipBlanks() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }

  Error literal(char c) {
    if (atEnd()) return Error("unexpected EOF");
    if (s_[i_] != c) return Error("input does not match format");
    ++i_;
    return {};
  }

  Error number(double& out) {
    skipBlanks();
    if (atEnd()) return Error("unexpected EOF");
    const size_t start = i_;
    if (s_[i_] == '+' || s_[i_] == '-') ++i_;
    const size_t mantissa = i_;
    size_t digits = skipDigits();
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      digits += skipDigits();
    }
    if (digits == 0) return Error::Format("expected a number at offset {}", start);
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (skipDigits() == 0) {
        return Error::Format("bad number syntax: {}", s_.substr(start, i_ - start));
      }
    }
    // from_chars takes no leading '+'.
    const char* first = s_.data() + (s_[start] == '+' ? mantissa : start);
    auto r = std::from_chars(first, s_.data() + i_, out);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow lands here as well as overflow. A value too small for a
      // double is read as the nearest one (a subnormal or a signed zero), as
      // the scientific-notation rewrite does; only overflow is refused.
      const double wide = std::strtod(std::string(first, s_.data() + i_).c_str(), nullptr);
      if (std::abs(wide) >= 1.0) {
        return Error::Format("number out of range: {}", s_.substr(start, i_ - start));
      }
      out = wide;
      return {};
    }
    if (r.ec != std::errc() || r.ptr != s_.data() + i_) {
      return Error::Format("number out of range: {}", s_.substr(start, i_ - start));
    }
    return {};
  }

  // One non-blank character (a whole UTF-8 sequence), like a width-1 %s.
  Error word(std::string_view& out) {
    skipBlanks();
    if (atEnd()) return Error("unexpected EOF");
    size_t n = 1;
    const auto lead = static_cast<unsigned char>(s_[i_]);
    if (lead >= 0xc0) {
      while (i_ + n < s_.size() && n < 4 &&
             (static_cast<unsigned char>(s_[i_ + n]) & 0xc0) == 0x80) {
        ++n;
      }
    }
    out = s_.substr(i_, n);
    i_ += n;
    return {};
  }

 private:
  // A newline is not a blank here: the pattern is one line.
  static bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  }

  size_t skipDigits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ - start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<vd::LocationValue> ParseLocation(std::string_view text) {
  Result<vd::LocationValue> result;
  Scanner sc(text);
  double lat = 0;
  double lon = 0;
  std::string_view latHemisphere;
  std::string_view lonHemisphere;
  Error err = sc.literal('(');
  if (!err) err = sc.number(lat);
  if (!err) err = sc.word(latHemisphere);
  if (!err) err = sc.literal(',');
  if (!err) err = sc.number(lon);
  if (!err) err = sc.word(lonHemisphere);
  if (!err) {
    sc.skipBlanks();
    err = sc.literal(')');
  }
  if (err) {
    result.err = err;
    return result;
  }
  if ((latHemisphere != "N" && latHemisphere != "S") ||
      (lonHemisphere != "E" && lonHemisphere != "W")) {
    result.err = Error::Format("invalid location format: {}", text);
    return result;
  }
  result.value.set_latitude(latHemisphere == "S" ? -lat : lat);
  result.value.set_longitude(lonHemisphere == "W" ? -lon : lon);
  return result;
}

void transformLocation(vd::Payload& payload) {
  for (vd::Datum& datum : *payload.mutable_data()) {
    if (datum.key() != vd::Location) continue;
    if (datum.has_value() && datum.value().value_case() == vd::Value::kStringValue &&
        !datum.value().string_value().empty()) {
      auto parsed = ParseLocation(datum.value().string_value());
      if (parsed.ok()) {
        vd::Value* value = datum.mutable_value();
        value->Clear();
        auto* location = value->mutable_location_value();
        location->set_latitude(parsed.value.latitude());
        location->set_longitude(parsed.value.longitude());
      }
    }
    return;
  }
}

bool isScientificNotation(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  if (i >= s.size() || s[i] != '.') return false;
  ++i;
  size_t fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t expDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
  return expDigits > 0 && i == s.size();
}

bool rewriteScientificNotation(std::string_view text, std::string& fixed) {
  if (text.empty() || !isScientificNotation(text)) return false;
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  float f = 0;
  auto r = std::from_chars(first, text.data() + text.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    // Both overflow and underflow land here; only overflow is out of the
    // 32-bit range. A value too small for a float rounds to (signed) zero.
    const double wide = std::strtod(std::string(text).c_str(), nullptr);
    if (std::abs(wide) >= 1.0) return false;
    f = std::signbit(wide) ? -0.0f : 0.0f;
  } else if (r.ec != std::errc()) {
    return false;
  }
  fixed = fmt::format("{:.5f}", static_cast<double>(f));
  return true;
}

void transformScientificNotation(vd::Payload& payload) {
  std::string fixed;
  for (vd::Datum& datum : *payload.mutable_data()) {
    if (!datum.has_value() || datum.value().value_case() != vd::Value::kStringValue) continue;
    if (!rewriteScientificNotation(datum.value().string_value(), fixed)) continue;
    vd::Value* value = datum.mutable_value();
    value->Clear();
    value->set_string_value(std::move(fixed));
  }
}

void convertTimestamp(google::protobuf::Timestamp& timestamp) {
  constexpr int64_t kTenThousandYears = 315576000000;
  const int64_t ms = timestamp.seconds();
  if (ms < kTenThousandYears) return;
  timestamp.set_seconds(ms / 1000);
  timestamp.set_nanos(static_cast<int32_t>(ms % 1000) * 1000000);
}

void transformTimestamp(::telemetry::vehicle_alerts::VehicleAlerts& alerts) {
  for (auto& alert : *alerts.mutable_alerts()) {
    if (alert.has_started_at()) convertTimestamp(*alert.mutable_started_at());
    if (alert.has_ended_at()) convertTimestamp(*alert.mutable_ended_at());
  }
}

}  // namespace lumatrace::telemetry
