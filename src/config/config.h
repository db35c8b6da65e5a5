// The configuration record of the process and its sub-records, read once at
// start-up from one JSON file, and the checks made on it. Sections that may
// be absent are optionals: absent means "not configured", which differs from
// an empty object. Nothing here builds a component: start-up (src/app) does
// that from this record.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/decoding.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace lumatrace::config {

// The largest number of distinct VINs vins_signal_tracking_enabled may hold.
inline constexpr size_t kMaxVinsToTrack = 20;

inline constexpr int64_t kDefaultStopGracePeriod = 10'000'000'000;   // 10 s
inline constexpr int64_t kDefaultHandshakeTimeout = 10'000'000'000;  // 10 s

// Used under "tls", "airbrake"."tls" and the TLS settings of back-ends.
struct TLS {
  std::string CAFile;      // "ca_file"
  std::string ServerCert;  // "server_cert"
  std::string ServerKey;   // "server_key"
};

struct RateLimit {
  bool Enabled = false;                   // "enabled"
  int64_t MessageLimit = 0;               // "message_limit"
  int64_t MessageInterval = 0;            // "message_interval_time" (read, unused)
  int64_t MessageIntervalTimeSecond = 0;  // member-name key; nanoseconds
};

struct Airbrake {
  std::string Host;                // "host"
  std::string ProjectKey;          // "project_key"
  std::string Environment;         // "environment"
  int64_t ProjectID = 0;           // "project_id"
  std::optional<config::TLS> TLS;  // "tls"
};

// A list as operators read it in error messages: "[kinesis pubsub]".
std::string BracketList(const std::vector<std::string>& items);

// Record types by the dispatcher that confirms their delivery.
using ReliableAckSourcesByDispatcher = std::map<std::string, std::set<std::string>>;

struct Config {
  std::string Host;                                         // "host"
  int64_t Port = 0;                                         // "port"
  int64_t StatusPort = 0;                                   // "status_port"
  std::optional<config::TLS> TLS;                           // "tls"
  bool UseDefaultEngCA = false;                             // "use_default_eng_ca"
  std::optional<config::RateLimit> RateLimit;               // "rate_limit"
  std::map<std::string, std::string> ReliableAckSources;    // "reliable_ack_sources"
  std::string Namespace;                                    // "namespace"
  std::optional<metrics::MonitoringConfig> Monitoring;      // "monitoring"
  std::string LogLevel;                                     // "log_level"
  bool JSONLogEnable = false;                               // "json_log_enable"
  std::map<std::string, std::vector<std::string>> Records;  // "records"
  bool TransmitDecodedRecords = false;                      // "transmit_decoded_records"
  std::vector<std::string> VinsSignalTrackingEnabled;       // "vins_signal_tracking_enabled"
  std::optional<config::Airbrake> Airbrake;                 // member-name key "airbrake"
  // "stop_grace_period", ns: how long a termination signal lets connections
  // and back-ends finish what they hold.
  int64_t StopGracePeriod = kDefaultStopGracePeriod;
  // "proxy_protocol": every connection to the vehicle-facing listener starts
  // with a load balancer's PROXY header (version 1 or 2), which names the
  // client; a connection without one is refused.
  bool ProxyProtocol = false;
  // "handshake_timeout", ns: how long a vehicle connection may take from
  // its TCP accept to a completed TLS handshake and WebSocket upgrade before
  // it is dropped; 0 or less means the default.
  int64_t HandshakeTimeout = kDefaultHandshakeTimeout;

  // The handshake deadline in force.
  int64_t EffectiveHandshakeTimeout() const {
    return HandshakeTimeout > 0 ? HandshakeTimeout : kDefaultHandshakeTimeout;
  }

  // The back-ends' sections by key, as their packages decoded them (see
  // SectionDecoder); a key is present when its section is configured.
  std::map<std::string, std::any, std::less<>> Sections;

  // A back-end's section, or null when it is not configured.
  template <typename T>
  const T* Section(std::string_view key) const {
    auto it = Sections.find(key);
    return it == Sections.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  std::set<std::string> VinsToTrack() const;

  // Applies log_level and json_log_enable to the sink.
  void configureLogger(const logger::Logger& logger) const;

  // Checks reliable_ack_sources against records and inverts it.
  // `unconfirming` names the dispatchers that cannot confirm a delivery.
  Result<ReliableAckSourcesByDispatcher> configureReliableAckSources(
      const std::set<std::string>& unconfirming) const;
};

// Decodes a configuration document: the first JSON value of `json`, which
// must be an object; whatever follows it is not looked at. Keys are matched
// to members without regard to case (an exact match wins), a key given again
// (in any case) decodes into what the earlier one gave, unknown keys are
// ignored, JSON null leaves a member at its zero value (a section absent),
// and a value of the wrong JSON type or out of range for its member fails
// with an error naming the key path and the expected type. `sections` are
// the back-ends' sections (start-up's back-end table gives them); a key no
// decoder names is ignored like any unknown key.
Result<std::shared_ptr<Config>> DecodeConfig(std::string_view json,
                                             std::span<const SectionDecoder> sections = {});

// Fed a document piece by piece, tells when its first JSON value is complete
// (or can no longer be), so that a reader stops there: a pipe, a FIFO or
// standard input need not be closed by its writer.
class FirstValueScanner {
 public:
  FirstValueScanner();
  ~FirstValueScanner();
  FirstValueScanner(const FirstValueScanner&) = delete;
  FirstValueScanner& operator=(const FirstValueScanner&) = delete;

  // True once the text fed so far holds the whole first value, or a syntax
  // error that more text cannot mend.
  bool Feed(std::string_view piece);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads the file up to the end of its first JSON value, then decodes and
// validates it.
Result<std::shared_ptr<Config>> loadApplicationConfig(
    const std::string& path, std::span<const SectionDecoder> sections = {});
Error validateConfig(const Config& config);

// The outcome of reading the command line, before acting on it: either the
// configuration path, or the text to print and the status to exit with.
struct ConfigFlags {
  std::string path;
  std::optional<int> exitStatus;  // 0 after the usage was asked for, 2 on a bad option
  std::string output;             // usage or error text, for standard error
};
// `args` are the arguments after the program name; `program` names the
// program in the usage text.
ConfigFlags parseConfigFlags(std::string_view program, const std::vector<std::string>& args);

// The command line: the single option "config" (default "config.json").
// "-h"/"-help"/"--help" ask for the usage (exit status 0); an undefined
// option is an error (exit status 2). Ending the process is the caller's.
ConfigFlags loadConfigFlags(int argc, const char* const* argv);

}  // namespace lumatrace::config
