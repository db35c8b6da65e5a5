// The pieces the configuration decoder is built of, for every section of
// the document: the parsed value, and decoders of members that follow the
// document's rules (keys matched without regard to case, an exact match
// first; null leaves a member at its zero value; a value of the wrong type
// or out of range fails with an error naming the key path and the expected
// type). A back-end's package decodes its own section with them; the
// top-level decoder only hands it the member.
#pragma once

#include <any>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lumatrace::config {

struct TLS;

inline constexpr std::string_view kInt = "int64";
inline constexpr std::string_view kDuration = "int64 (nanoseconds)";

// A parsed JSON value. Objects are lists of members in document order and
// may hold a key more than once; everything else is held as the JSON
// library holds it.
class Value {
 public:
  class Member;

  // Defined once Member is complete: the member lists need it.
  Value();
  explicit Value(boost::json::value scalar);
  static Value Object();
  static Value Array();

  boost::json::kind kind() const { return kind_; }
  bool is_null() const { return kind_ == boost::json::kind::null; }
  bool is_bool() const { return kind_ == boost::json::kind::bool_; }
  bool is_string() const { return kind_ == boost::json::kind::string; }
  bool is_array() const { return kind_ == boost::json::kind::array; }
  bool is_object() const { return kind_ == boost::json::kind::object; }
  bool get_bool() const { return scalar_.get_bool(); }
  int64_t get_int64() const { return scalar_.get_int64(); }
  uint64_t get_uint64() const { return scalar_.get_uint64(); }
  double get_double() const { return scalar_.get_double(); }
  std::string_view get_string() const {
    const boost::json::string& text = scalar_.get_string();
    return {text.data(), text.size()};
  }
  const std::vector<Value>& get_array() const { return items_; }
  std::vector<Value>& get_array() { return items_; }
  const std::vector<Member>& get_object() const { return members_; }
  std::vector<Member>& get_object() { return members_; }

  // The value in the JSON library's form; of a repeated key the last value
  // stays, as the library keeps it.
  boost::json::value toJSON() const;

 private:
  boost::json::kind kind_ = boost::json::kind::null;
  boost::json::value scalar_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

class Value::Member {
 public:
  Member(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}
  std::string_view key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

// Where a member's value sits: its key path for messages, the key exactly
// as the document spells it, and (for a member of the top-level object only)
// its exact text.
struct Site {
  std::string path;
  std::string_view key;
  std::string_view text;
};

using Decode = std::function<Error(const Value&, const Site&)>;

struct Field {
  std::string_view key;
  Decode decode;
};

// "json: cannot unmarshal <what v is> into config field <path> of type
// <expected>".
Error typeError(const Value& v, const std::string& path, std::string_view expected);
// The value's kind as the error messages name it ("string", "number 1.5").
std::string describe(const Value& v);
bool equalFold(std::string_view a, std::string_view b);

// Walks the members of the object `v` in document order and decodes each
// one a field names; unknown keys are ignored.
Error decodeFields(const Value& v, const std::string& path, const std::vector<Field>& fields);

Error decodeString(const Value& v, std::string& out, const std::string& path);
Error decodeBool(const Value& v, bool& out, const std::string& path);
// Integers must be written as integers: a fraction, an exponent or a value
// outside [min, max] is refused rather than rounded or clamped.
Error decodeInteger(const Value& v, int64_t& out, const std::string& path,
                    std::string_view expected, int64_t min, int64_t max);
Error decodeTLS(const Value& v, TLS& t, const std::string& path);

Decode str(std::string& m);
Decode boolean(bool& m);
Decode integer(int64_t& m, std::string_view expected = kInt);
Decode duration(int64_t& m);
Decode optionalInteger(std::optional<int64_t>& m);
Decode uint8(uint8_t& m);
Decode stringList(std::vector<std::string>& m);
// Entries are added to what the map already holds, so that a key repeated in
// the document extends rather than replaces it.
Decode stringMap(std::map<std::string, std::string>& m);
Decode listMap(std::map<std::string, std::vector<std::string>>& m);

// A section: null makes it absent, an object makes it present (an empty
// object gives a section with every member at its zero value).
template <typename T>
Decode section(std::optional<T>& m, Error (*decode)(const Value&, T&, const std::string&)) {
  return [&m, decode](const Value& v, const Site& s) {
    if (v.is_null()) {
      m.reset();
      return Error();
    }
    if (!v.is_object()) return typeError(v, s.path, "object");
    if (!m) m.emplace();
    return decode(v, *m, s.path);
  };
}

// A top-level section that the core of the configuration does not know: a
// back-end's. The decoder is handed every member whose key matches `key`
// (as any other key is matched) with what earlier ones left in `slot`;
// empty `slot` after the document means "not configured".
struct SectionDecoder {
  std::string key;
  std::function<Error(const Value&, const Site&, std::any& slot)> decode;
};

// The decoder of a section held as a T, with the rules of section() above.
template <typename T>
SectionDecoder ObjectSection(std::string key,
                             Error (*decode)(const Value&, T&, const std::string&)) {
  return {std::move(key), [decode](const Value& v, const Site& s, std::any& slot) {
            if (v.is_null()) {
              slot.reset();
              return Error();
            }
            if (!v.is_object()) return typeError(v, s.path, "object");
            if (!slot.has_value()) slot = T{};
            return decode(v, *std::any_cast<T>(&slot), s.path);
          }};
}

// A section kept exactly as written, as a std::string: for a back-end this
// build refuses, whose settings are not interpreted.
SectionDecoder RawSection(std::string key);

}  // namespace lumatrace::config
