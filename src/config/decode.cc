// Decoding of the configuration document into the Config record.
//
// The document is parsed into a JSON tree first and then walked member by
// member against a table of keys per record, so that a key's type error can
// name the full key path and the type the member expects. The tree keeps
// every member of an object in document order, a repeated key included, so
// that a key given twice decodes into what the first gave, exactly as a
// case variant of it does. "kafka" and "zmq"
// are not interpreted here; their text is kept exactly as written, which the
// tree cannot give back, so those two are cut out of the source text.
#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"

namespace lumatrace::config {
namespace {

namespace json = boost::json;

// Deep enough for any sensible raw "kafka"/"zmq" value, shallow enough that
// a hostile document cannot exhaust the stack when the tree is destroyed.
constexpr std::size_t kMaxDepth = 512;

constexpr std::string_view kInt = "int64";
constexpr std::string_view kDuration = "int64 (nanoseconds)";

// The exact text of each member of the top-level object, by key as decoded
// (escapes resolved). A key given twice keeps its last value, as the tree
// does.
using RawMembers = std::map<std::string, std::string_view, std::less<>>;

// A parsed JSON value. Objects are lists of members in document order and
// may hold a key more than once; everything else is held as the JSON
// library holds it.
class Value {
 public:
  class Member;

  // Defined once Member is complete: the member lists need it.
  Value();
  explicit Value(json::value scalar);
  static Value Object();
  static Value Array();

  json::kind kind() const { return kind_; }
  bool is_null() const { return kind_ == json::kind::null; }
  bool is_bool() const { return kind_ == json::kind::bool_; }
  bool is_string() const { return kind_ == json::kind::string; }
  bool is_array() const { return kind_ == json::kind::array; }
  bool is_object() const { return kind_ == json::kind::object; }
  bool get_bool() const { return scalar_.get_bool(); }
  int64_t get_int64() const { return scalar_.get_int64(); }
  uint64_t get_uint64() const { return scalar_.get_uint64(); }
  double get_double() const { return scalar_.get_double(); }
  std::string_view get_string() const {
    const json::string& text = scalar_.get_string();
    return {text.data(), text.size()};
  }
  const std::vector<Value>& get_array() const { return items_; }
  std::vector<Value>& get_array() { return items_; }
  const std::vector<Member>& get_object() const { return members_; }
  std::vector<Member>& get_object() { return members_; }

  // The value in the JSON library's form; of a repeated key the last value
  // stays, as the library keeps it.
  json::value toJSON() const;

 private:
  json::kind kind_ = json::kind::null;
  json::value scalar_;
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

// Builds a Value from the parser's events.
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  using error_code = boost::system::error_code;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    open_.push_back(Value::Object());
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) {
    open_.push_back(Value::Array());
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    keys_.push_back(std::move(part_));
    part_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    add(Value(json::value(json::string(part_))));
    part_.clear();
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, error_code&) { return add(Value(json::value(i))); }
  bool on_uint64(uint64_t u, json::string_view, error_code&) { return add(Value(json::value(u))); }
  bool on_double(double d, json::string_view, error_code&) { return add(Value(json::value(d))); }
  bool on_bool(bool b, error_code&) { return add(Value(json::value(b))); }
  bool on_null(error_code&) { return add(Value(json::value(nullptr))); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

  Value release() { return std::move(root_); }

 private:
  bool add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().is_array()) {
      open_.back().get_array().push_back(std::move(v));
    } else {
      open_.back().get_object().emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }
  bool close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }

  std::vector<Value> open_;
  std::vector<std::string> keys_;
  std::string part_;
  Value root_;
};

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

// Where a member's value sits: its key path for messages and the key exactly
// as the document spells it.
struct Site {
  std::string path;
  std::string_view key;
};

using Decode = std::function<Error(const Value&, const Site&)>;

struct Field {
  std::string_view key;
  Decode decode;
};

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
              member.key()};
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

// Integers must be written as integers: a fraction, an exponent or a value
// outside [min, max] is refused rather than rounded or clamped.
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

Decode integer(int64_t& m, std::string_view expected = kInt) {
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

// Entries are added to what the map already holds, so that a key repeated in
// the document extends rather than replaces it.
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
      if (Error err = stringList(value)(entry.value(), Site{s.path + "." + key, entry.key()})) {
        return err;
      }
      m[key] = std::move(value);
    }
    return Error();
  };
}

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

Decode raw(std::optional<std::string>& m, const RawMembers& members) {
  return [&m, &members](const Value& v, const Site& s) {
    if (v.is_null()) {
      m.reset();
      return Error();
    }
    auto it = members.find(s.key);
    m = it != members.end() ? std::string(it->second) : json::serialize(v.toJSON());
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

Error decodeRateLimit(const Value& v, RateLimit& r, const std::string& path) {
  return decodeFields(v, path,
                      {
                          {"enabled", boolean(r.Enabled)},
                          {"message_limit", integer(r.MessageLimit)},
                          {"message_interval_time", integer(r.MessageInterval)},
                          {"MessageIntervalTimeSecond", duration(r.MessageIntervalTimeSecond)},
                      });
}

Error decodeKinesis(const Value& v, Kinesis& k, const std::string& path) {
  return decodeFields(v, path,
                      {
                          {"max_retries", optionalInteger(k.MaxRetries)},
                          {"override_host", str(k.OverrideHost)},
                          {"streams", stringMap(k.Streams)},
                      });
}

Error decodePubsub(const Value& v, Pubsub& p, const std::string& path) {
  return decodeFields(v, path, {{"gcp_project_id", str(p.ProjectID)}});
}

Error decodeAirbrake(const Value& v, Airbrake& a, const std::string& path) {
  return decodeFields(v, path,
                      {
                          {"host", str(a.Host)},
                          {"project_key", str(a.ProjectKey)},
                          {"environment", str(a.Environment)},
                          {"project_id", integer(a.ProjectID)},
                          {"tls", section(a.TLS, decodeTLS)},
                      });
}

Error decodeRedisPool(const Value& v, RedisPool& p, const std::string& path) {
  return decodeFields(v, path,
                      {
                          {"pool_size", integer(p.PoolSize)},
                          {"min_idle_conns", integer(p.MinIdleConns)},
                          {"max_idle_conns", integer(p.MaxIdleConns)},
                          {"max_active_conns", integer(p.MaxActiveConns)},
                          {"read_timeout", duration(p.ReadTimeout)},
                          {"write_timeout", duration(p.WriteTimeout)},
                          {"pool_timeout", duration(p.PoolTimeout)},
                          {"conn_max_idle_time", duration(p.ConnMaxIdleTime)},
                          {"conn_max_lifetime", duration(p.ConnMaxLifetime)},
                      });
}

Error decodeRedis(const Value& v, Redis& r, const std::string& path) {
  return decodeFields(v, path,
                      {
                          {"addrs", stringList(r.Addrs)},
                          {"username", str(r.Username)},
                          {"password", str(r.Password)},
                          {"db", integer(r.DB)},
                          {"tls", section(r.TLS, decodeTLS)},
                          {"override_tls_server_name", boolean(r.OverrideTLSServerName)},
                          {"pool", section(r.Pool, decodeRedisPool)},
                          {"publish_timeout", duration(r.PublishTimeout)},
                          {"cluster_mode", boolean(r.ClusterMode)},
                          {"publish_vin_topics", boolean(r.PublishVINTopics)},
                          {"subscriber_set_prefix", str(r.SubscriberSetPrefix)},
                      });
}

Error decodeStatsd(const Value& v, metrics::StatsdConfig& s, const std::string& path) {
  return decodeFields(v, path,
                      {
                          {"host", str(s.HostPort)},
                          {"prefix", str(s.Prefix)},
                          {"flush_period", integer(s.FlushPeriod)},
                      });
}

Error decodeMonitoring(const Value& v, metrics::MonitoringConfig& m, const std::string& path) {
  return decodeFields(v, path,
                      {
                          {"prometheus_metrics_port", integer(m.PrometheusMetricsPort)},
                          {"prometheus_metrics_host", str(m.PrometheusMetricsHost)},
                          {"statsd", section(m.Statsd, decodeStatsd)},
                          {"profiler_port", integer(m.ProfilerPort)},
                          {"profiler_host", str(m.ProfilerHost)},
                          {"profiling_path", str(m.ProfilingPath)},
                          {"usage_report_period_ms", integer(m.UsageReportPeriod)},
                      });
}

Error decodeMQTT(const Value& v, datastore::mqtt::Config& m, const std::string& path) {
  return decodeFields(v, path,
                      {
                          {"broker", str(m.Broker)},
                          {"client_id", str(m.ClientID)},
                          {"username", str(m.Username)},
                          {"password", str(m.Password)},
                          {"topic_base", str(m.TopicBase)},
                          {"qos", uint8(m.QoS)},
                          {"retained", boolean(m.Retained)},
                          {"connect_timeout_ms", integer(m.ConnectTimeout)},
                          {"publish_timeout_ms", integer(m.PublishTimeout)},
                          {"disconnect_timeout_ms", integer(m.DisconnectTimeout)},
                          {"connect_retry_interval_ms", integer(m.ConnectRetryInterval)},
                          {"keep_alive_seconds", integer(m.KeepAlive)},
                      });
}

// The logging back-end always exists, so its settings are never absent:
// null resets them to the defaults instead of removing them.
Decode loggerSection(std::shared_ptr<datastore::simple::Config>& m) {
  return [&m](const Value& v, const Site& s) {
    if (!m) m = std::make_shared<datastore::simple::Config>();
    if (v.is_null()) {
      *m = datastore::simple::Config{};
      return Error();
    }
    return decodeFields(v, s.path, {{"verbose", boolean(m->Verbose)}});
  };
}

Error decodeTopLevel(const Value& v, Config& c, const RawMembers& members) {
  return decodeFields(v, "",
                      {
                          {"host", str(c.Host)},
                          {"port", integer(c.Port)},
                          {"status_port", integer(c.StatusPort)},
                          {"tls", section(c.TLS, decodeTLS)},
                          {"use_default_eng_ca", boolean(c.UseDefaultEngCA)},
                          {"rate_limit", section(c.RateLimit, decodeRateLimit)},
                          {"reliable_ack_sources", stringMap(c.ReliableAckSources)},
                          {"kafka", raw(c.Kafka, members)},
                          {"kinesis", section(c.Kinesis, decodeKinesis)},
                          {"pubsub", section(c.Pubsub, decodePubsub)},
                          {"zmq", raw(c.ZMQ, members)},
                          {"redis", section(c.Redis, decodeRedis)},
                          {"namespace", str(c.Namespace)},
                          {"monitoring", section(c.Monitoring, decodeMonitoring)},
                          {"logger", loggerSection(c.LoggerConfig)},
                          {"log_level", str(c.LogLevel)},
                          {"json_log_enable", boolean(c.JSONLogEnable)},
                          {"records", listMap(c.Records)},
                          {"transmit_decoded_records", boolean(c.TransmitDecodedRecords)},
                          {"vins_signal_tracking_enabled", stringList(c.VinsSignalTrackingEnabled)},
                          {"Airbrake", section(c.Airbrake, decodeAirbrake)},
                          {"mqtt", section(c.MQTT, decodeMQTT)},
                          {"stop_grace_period", integer(c.StopGracePeriod)},
                          {"proxy_protocol", boolean(c.ProxyProtocol)},
                          {"handshake_timeout", duration(c.HandshakeTimeout)},
                      });
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool skipString(std::string_view text, std::size_t& i) {
  if (i >= text.size() || text[i] != '"') return false;
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

bool skipValue(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return false;
  if (text[i] == '"') return skipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        if (!skipString(text, i)) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  std::size_t start = i;
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i > start;
}

// Walks the top-level object of a text the parser has already accepted.
RawMembers rawMembers(std::string_view text) {
  RawMembers members;
  std::size_t i = 0;
  auto spaces = [&] {
    while (i < text.size() && isSpace(text[i])) ++i;
  };
  spaces();
  if (i >= text.size() || text[i] != '{') return members;
  ++i;
  while (true) {
    spaces();
    std::size_t keyStart = i;
    if (!skipString(text, i)) return members;
    boost::system::error_code ec;
    json::value key = json::parse(text.substr(keyStart, i - keyStart), ec);
    spaces();
    if (ec || !key.is_string() || i >= text.size() || text[i] != ':') return members;
    ++i;
    spaces();
    std::size_t valueStart = i;
    if (!skipValue(text, i)) return members;
    members[std::string(key.get_string())] = text.substr(valueStart, i - valueStart);
    spaces();
    if (i >= text.size() || text[i] != ',') return members;
    ++i;
  }
}

// Parser events that build nothing: the scanner only needs to know where
// the first value ends.
struct IgnoreEvents {
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  using error_code = boost::system::error_code;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, error_code&) { return true; }
  bool on_uint64(uint64_t, json::string_view, error_code&) { return true; }
  bool on_double(double, json::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }
};

json::parse_options documentOptions() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

}  // namespace

struct FirstValueScanner::Impl {
  json::basic_parser<IgnoreEvents> parser{documentOptions()};
  bool finished = false;
};

FirstValueScanner::FirstValueScanner() : impl_(std::make_unique<Impl>()) {}
FirstValueScanner::~FirstValueScanner() = default;

bool FirstValueScanner::Feed(std::string_view piece) {
  if (impl_->finished) return true;
  boost::system::error_code ec;
  impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  // "incomplete" only says that more text is wanted.
  if ((ec && ec != json::error::incomplete) || impl_->parser.done()) impl_->finished = true;
  return impl_->finished;
}

Result<std::shared_ptr<Config>> DecodeConfig(std::string_view text) {
  try {
    json::basic_parser<ValueBuilder> parser(documentOptions());
    boost::system::error_code ec;
    std::size_t used = parser.write_some(true, text.data(), text.size(), ec);
    if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
    if (ec == json::error::incomplete) return {nullptr, Error("json: unexpected end of input")};
    if (ec) return {nullptr, Error::Format("json: {} at byte {}", ec.message(), used)};
    Value document = parser.handler().release();
    if (document.is_null()) {
      return {nullptr, Error("json: the configuration is null, expected a JSON object")};
    }
    if (!document.is_object()) {
      return {nullptr, Error::Format("json: cannot unmarshal {} into config of type object",
                                     describe(document))};
    }
    auto config = std::make_shared<Config>();
    if (Error err = decodeTopLevel(document, *config, rawMembers(text.substr(0, used)))) {
      return {nullptr, err};
    }
    return {config, {}};
  } catch (const std::exception& e) {
    return {nullptr, Error::Format("json: {}", e.what())};
  }
}

}  // namespace lumatrace::config
