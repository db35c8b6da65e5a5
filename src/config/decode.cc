// Decoding of the configuration document into the Config record.
//
// The document is parsed into a JSON tree first and then walked member by
// member against a table of keys per record, so that a key's type error can
// name the full key path and the type the member expects. The tree keeps
// every member of an object in document order, a repeated key included, so
// that a key given twice decodes into what the first gave, exactly as a
// case variant of it does. Back-ends' sections are decoded by the decoders
// start-up hands in; a section kept exactly as written gets the member's text,
// which the tree cannot give back, so members are cut out of the source text.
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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/decoding.h"

namespace lumatrace::config {
namespace {

namespace json = boost::json;

// Deep enough for any sensible section kept as written, shallow enough that
// a hostile document cannot exhaust the stack when the tree is destroyed.
constexpr std::size_t kMaxDepth = 512;

// The exact text of each member of the top-level object, by key as decoded
// (escapes resolved). A key given twice keeps its last value, as the tree
// does.
using RawMembers = std::map<std::string, std::string_view, std::less<>>;

// Builds a Value from the parser's events.
class ValueBuilder {
 public:
  // basic_parser requires these limits of its handler; the largest size_t leaves sizes
  // unrestricted, so nesting depth is the limit that counts.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  using error_code = boost::system::error_code;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    // An open container waits on the stack until its end event, when close moves it into its
    // parent.
    open_.push_back(Value::Object());
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code&) {
    open_.push_back(Value::Array());
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  // The parser may deliver a key or string in several pieces; they gather in part_ until the final
  // event brings the last one. Keys and strings can share the buffer because one is complete
  // before the next begins.
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    keys_.push_back(std::move(part_));
    // A moved-from string has an unspecified value, so it is cleared before the next key or string
    // is appended to it.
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
  // Number pieces can be dropped because the final number event carries the converted value.
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, error_code&) { return add(Value(json::value(i))); }
  bool on_uint64(uint64_t u, json::string_view, error_code&) { return add(Value(json::value(u))); }
  bool on_double(double d, json::string_view, error_code&) { return add(Value(json::value(d))); }
  bool on_bool(bool b, error_code&) { return add(Value(json::value(b))); }
  bool on_null(error_code&) { return add(Value(json::value(nullptr))); }
  // The parser requires the comment handlers, though documentOptions leaves comments disallowed.
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

  Value release() { return std::move(root_); }

 private:
  // Places a finished value: as the root when nothing is open, else in the innermost open
  // container. For {"a":{"b":1}}, keys_ holds a and b when 1 arrives; 1 takes b, and the closed
  // inner object then takes a.
  bool add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().is_array()) {
      open_.back().get_array().push_back(std::move(v));
    } else {
      // Appending without a lookup is what keeps a repeated key as a separate member.
      open_.back().get_object().emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }
  bool close() {
    // The container must leave the stack before add runs, or add would take it for its own parent.
    Value done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }

  std::vector<Value> open_;
  std::vector<std::string> keys_;
  std::string part_;
  Value root_;
};

// Hands a back-end's section to its decoder, with the member's exact text:
// some sections are kept as written.
Decode backendSection(const SectionDecoder& decoder, Config& c, const RawMembers& members) {
  // The closure keeps references, so the decoder, the config and the raw members must outlive it;
  // decodeTopLevel uses and discards its fields while they are still alive.
  return [&decoder, &c, &members](const Value& v, const Site& s) {
    Site site = s;
    if (auto it = members.find(s.key); it != members.end()) site.text = it->second;
    // operator[] creates the entry before decoding, so a key that occurs twice decodes into the
    // same value, and a decoder that sets nothing leaves an empty entry for decodeTopLevel to
    // erase.
    return decoder.decode(v, site, c.Sections[decoder.key]);
  };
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

Error decodeTopLevel(const Value& v, Config& c, const RawMembers& members,
                     std::span<const SectionDecoder> sections) {
  // Each entry ties a key to the member of `c` it fills. An error may leave some members already
  // set; DecodeConfig then drops the whole record.
  std::vector<Field> fields{
      {"host", str(c.Host)},
      {"port", integer(c.Port)},
      {"status_port", integer(c.StatusPort)},
      {"tls", section(c.TLS, decodeTLS)},
      {"use_default_eng_ca", boolean(c.UseDefaultEngCA)},
      {"rate_limit", section(c.RateLimit, decodeRateLimit)},
      {"reliable_ack_sources", stringMap(c.ReliableAckSources)},
      {"namespace", str(c.Namespace)},
      {"monitoring", section(c.Monitoring, decodeMonitoring)},
      {"log_level", str(c.LogLevel)},
      {"json_log_enable", boolean(c.JSONLogEnable)},
      {"records", listMap(c.Records)},
      {"transmit_decoded_records", boolean(c.TransmitDecodedRecords)},
      {"vins_signal_tracking_enabled", stringList(c.VinsSignalTrackingEnabled)},
      {"Airbrake", section(c.Airbrake, decodeAirbrake)},
      {"stop_grace_period", integer(c.StopGracePeriod)},
      {"proxy_protocol", boolean(c.ProxyProtocol)},
      {"handshake_timeout", duration(c.HandshakeTimeout)},
  };
  // The decoder must be taken by reference here: backendSection keeps a reference to it, which
  // would dangle if it named a loop copy.
  for (const SectionDecoder& decoder : sections) {
    fields.push_back({decoder.key, backendSection(decoder, c, members)});
  }
  if (Error err = decodeFields(v, "", fields)) return err;
  // A section that ended absent (null) is not configured.
  std::erase_if(c.Sections, [](const auto& entry) { return !entry.second.has_value(); });
  return {};
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects `i` on an opening quote and leaves it just past the closing one. In "a\"b" the escaped
// quote is stepped over with its backslash, so `i` goes from 0 to 6. False means that no string
// starts here or that it is not closed.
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

// Moves `i` past one value. It relies on the parser having accepted the text, so brackets are
// counted without checking that their kinds match: for {"a":[1,2]} depth goes 1, 2, 1, 0 and `i`
// ends at 11.
bool skipValue(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return false;
  if (text[i] == '"') return skipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      char c = text[i];
      // Strings are skipped whole, so a bracket inside one is not counted.
      if (c == '"') {
        if (!skipString(text, i)) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // The first character is an opener, so depth is at least 1 here and cannot wrap below
        // zero.
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  // A number, true, false or null runs to the next space, comma or closing bracket; an empty run
  // is no value.
  std::size_t start = i;
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i > start;
}

// Walks the top-level object of a text the parser has already accepted.
RawMembers rawMembers(std::string_view text) {
  // The mapped values are views into `text`, which must outlive the result.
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
    // An empty object ends here, since its closing brace is not a quote.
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
  // The same limits as ValueBuilder's, so the scanner does not stop at a size the decoder would
  // accept.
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

// Shared by the scanner and the decoder, so both give up at the same depth. The other options keep
// the library's defaults, which means strict JSON.
json::parse_options documentOptions() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

}  // namespace

struct FirstValueScanner::Impl {
  json::basic_parser<IgnoreEvents> parser{documentOptions()};
  // Latches the outcome: once set, Feed answers true without touching the parser again.
  bool finished = false;
};

FirstValueScanner::FirstValueScanner() : impl_(std::make_unique<Impl>()) {}
FirstValueScanner::~FirstValueScanner() = default;

bool FirstValueScanner::Feed(std::string_view piece) {
  if (impl_->finished) return true;
  boost::system::error_code ec;
  // The parser keeps its state between calls: a document split as {"a": and 1} gives false, then
  // true. A bare number is not complete until text after it shows that it has ended.
  impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  // "incomplete" only says that more text is wanted.
  if ((ec && ec != json::error::incomplete) || impl_->parser.done()) impl_->finished = true;
  return impl_->finished;
}

Result<std::shared_ptr<Config>> DecodeConfig(std::string_view text,
                                             std::span<const SectionDecoder> sections) {
  try {
    json::basic_parser<ValueBuilder> parser(documentOptions());
    boost::system::error_code ec;
    std::size_t used = parser.write_some(true, text.data(), text.size(), ec);
    // The first call announces that more may follow, so a value that ends with the text, such as a
    // bare number, is left open. This empty last call closes it or reports it as incomplete.
    // `used` still holds the first call's count, which the error message and the walk below need.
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
    // Just the bytes the parser consumed are walked, so rawMembers can rely on accepted syntax.
    // Its result is a temporary that lives until this condition is evaluated, long enough for the
    // references the section closures keep.
    if (Error err = decodeTopLevel(document, *config, rawMembers(text.substr(0, used)), sections)) {
      return {nullptr, err};
    }
    return {config, {}};
  } catch (const std::exception& e) {
    // Standard exceptions, a failed allocation among them, become an error result, so the caller
    // has one kind of failure to handle.
    return {nullptr, Error::Format("json: {}", e.what())};
  }
}

}  // namespace lumatrace::config
