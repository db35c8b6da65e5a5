#include "config/decoding.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <limits>
#include <utility>

#include "config/config.h"

namespace lumatrace::config {

namespace json = boost::json;

Value::Value() = default;
Value::Value(json::value scalar) : kind_(scalar.kind()), scalar_(std::move(scalar)) {}

Value Value::Object() {
  Value v;
  v.kind_ = json::kind::object;
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = json::kind::array;
  return v;
}

json::value Value::toJSON() const {
  if (is_array()) {
    json::array out;
    for (const Value& item : items_) out.push_back(item.toJSON());
    return out;
  }
  if (is_object()) {
    json::object out;
    for (const Member& m : members_) out[m.key()] = m.value().toJSON();
    return out;
  }
  return scalar_;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
      return fmt::format("number {}", v.get_int64());
    case json::kind::uint64:
      return fmt::format("number {}", v.get_uint64());
    case json::kind::double_: {
      // The shortest form of 1.0 is "1", which would read as a valid integer
      // in the message.
      std::string text = fmt::format("{}", v.get_double());
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "number " + text;
    }
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

Error typeError(const Value& v, const std::string& path, std::string_view expected) {
  return Error::Format("json: cannot unmarshal {} into config field {} of type {}", describe(v),
                       path, expected);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error decodeFields(const Value& v, const std::string& path, const std::vector<Field>& fields) {
  if (!v.is_object()) return typeError(v, path, "object");
  for (const auto& member : v.get_object()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == member.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (equalFold(f.key, member.key())) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    Site site{path.empty() ? std::string(match->key) : path + "." + std::string(match->key),
              member.key(),
              {}};
    if (Error err = match->decode(member.value(), site)) return err;
  }
  return {};
}

Error decodeString(const Value& v, std::string& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, path, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Error decodeBool(const Value& v, bool& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeError(v, path, "bool");
  out = v.get_bool();
  return {};
}

Error decodeInteger(const Value& v, int64_t& out, const std::string& path,
                    std::string_view expected, int64_t min, int64_t max) {
  switch (v.kind()) {
    case json::kind::null:
      return {};
    case json::kind::int64:
      if (v.get_int64() < min || v.get_int64() > max) return typeError(v, path, expected);
      out = v.get_int64();
      return {};
    case json::kind::uint64:
      if (v.get_uint64() > static_cast<uint64_t>(max)) return typeError(v, path, expected);
      out = static_cast<int64_t>(v.get_uint64());
      return {};
    default:
      return typeError(v, path, expected);
  }
}

Decode str(std::string& m) {
  return [&m](const Value& v, const Site& s) { return decodeString(v, m, s.path); };
}

Decode boolean(bool& m) {
  return [&m](const Value& v, const Site& s) { return decodeBool(v, m, s.path); };
}

Decode integer(int64_t& m, std::string_view expected) {
  return [&m, expected](const Value& v, const Site& s) {
    return decodeInteger(v, m, s.path, expected, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max());
  };
}

Decode duration(int64_t& m) { return integer(m, kDuration); }

Decode optionalInteger(std::optional<int64_t>& m) {
  return [&m](const Value& v, const Site& s) {
    if (v.is_null()) {
      m.reset();
      return Error();
    }
    int64_t n = 0;
    if (Error err = decodeInteger(v, n, s.path, kInt, std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max())) {
      return err;
    }
    m = n;
    return Error();
  };
}

Decode uint8(uint8_t& m) {
  return [&m](const Value& v, const Site& s) {
    int64_t n = m;
    if (Error err = decodeInteger(v, n, s.path, "uint8", 0, 255)) return err;
    m = static_cast<uint8_t>(n);
    return Error();
  };
}

Decode stringList(std::vector<std::string>& m) {
  return [&m](const Value& v, const Site& s) {
    if (v.is_null()) {
      m.clear();
      return Error();
    }
    if (!v.is_array()) return typeError(v, s.path, "array of string");
    std::vector<std::string> items(v.get_array().size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (Error err = decodeString(v.get_array()[i], items[i], fmt::format("{}[{}]", s.path, i))) {
        return err;
      }
    }
    m = std::move(items);
    return Error();
  };
}

Decode stringMap(std::map<std::string, std::string>& m) {
  return [&m](const Value& v, const Site& s) {
    if (v.is_null()) {
      m.clear();
      return Error();
    }
    if (!v.is_object()) return typeError(v, s.path, "object of string");
    for (const auto& entry : v.get_object()) {
      std::string value;
      std::string key(entry.key());
      if (Error err = decodeString(entry.value(), value, s.path + "." + key)) return err;
      m[key] = std::move(value);
    }
    return Error();
  };
}

Decode listMap(std::map<std::string, std::vector<std::string>>& m) {
  return [&m](const Value& v, const Site& s) {
    if (v.is_null()) {
      m.clear();
      return Error();
    }
    if (!v.is_object()) return typeError(v, s.path, "object of array of string");
    for (const auto& entry : v.get_object()) {
      std::vector<std::string> value;
      std::string key(entry.key());
      if (Error err = stringList(value)(entry.value(), Site{s.path + "." + key, entry.key(), {}})) {
        return err;
      }
      m[key] = std::move(value);
    }
    return Error();
  };
}

Error decodeTLS(const Value& v, TLS& t, const std::string& path) {
  return decodeFields(v, path,
                      {
                          {"ca_file", str(t.CAFile)},
                          {"server_cert", str(t.ServerCert)},
                          {"server_key", str(t.ServerKey)},
                      });
}

SectionDecoder RawSection(std::string key) {
  return {std::move(key), [](const Value& v, const Site& s, std::any& slot) {
            if (v.is_null()) {
              slot.reset();
              return Error();
            }
            slot = s.text.empty() ? json::serialize(v.toJSON()) : std::string(s.text);
            return Error();
          }};
}

}  // namespace lumatrace::config
