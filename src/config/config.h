// The configuration record of the process and its sub-records, read once at
// start-up from one JSON file, and the checks made on it. Sections that may
// be absent are optionals: absent means "not configured", which differs from
// an empty object. Nothing here builds a component: start-up (src/app) does
// that from this record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "datastore/mqtt/config.h"
#include "datastore/simple/config.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace lumatrace::config {

// The largest number of distinct VINs vins_signal_tracking_enabled may hold.
inline constexpr size_t kMaxVinsToTrack = 20;

inline constexpr int64_t kDefaultStopGracePeriod = 10'000'000'000;  // 10 s
inline constexpr int64_t kDefaultHandshakeTimeout = 10'000'000'000;  // 10 s

// Used under "tls", "redis"."tls" and "airbrake"."tls".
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

struct Kinesis {
  std::optional<int64_t> MaxRetries;           // "max_retries"; 1 when absent
  std::string OverrideHost;                    // "override_host"
  std::map<std::string, std::string> Streams;  // "streams"

  // The retries the Kinesis client is built with: an absent "max_retries"
  // (also "kinesis": {}) means one retry, an explicit 0 means none.
  int64_t EffectiveMaxRetries() const { return MaxRetries.value_or(1); }
};

struct Pubsub {
  std::string ProjectID;  // "gcp_project_id"
};

struct Airbrake {
  std::string Host;                // "host"
  std::string ProjectKey;          // "project_key"
  std::string Environment;         // "environment"
  int64_t ProjectID = 0;           // "project_id"
  std::optional<config::TLS> TLS;  // "tls"
};

struct RedisPool {
  int64_t PoolSize = 0;         // "pool_size"
  int64_t MinIdleConns = 0;     // "min_idle_conns"
  int64_t MaxIdleConns = 0;     // "max_idle_conns"
  int64_t MaxActiveConns = 0;   // "max_active_conns"
  int64_t ReadTimeout = 0;      // "read_timeout", ns
  int64_t WriteTimeout = 0;     // "write_timeout", ns
  int64_t PoolTimeout = 0;      // "pool_timeout", ns
  int64_t ConnMaxIdleTime = 0;  // "conn_max_idle_time", ns
  int64_t ConnMaxLifetime = 0;  // "conn_max_lifetime", ns
};

struct Redis {
  std::vector<std::string> Addrs;      // "addrs"
  std::string Username;                // "username"
  std::string Password;                // "password"
  int64_t DB = 0;                      // "db"
  std::optional<config::TLS> TLS;      // "tls"
  bool OverrideTLSServerName = false;  // "override_tls_server_name"
  std::optional<RedisPool> Pool;       // "pool"
  int64_t PublishTimeout = 0;          // "publish_timeout", ns
  bool ClusterMode = false;            // "cluster_mode"
  bool PublishVINTopics = false;       // "publish_vin_topics"
  std::string SubscriberSetPrefix;     // "subscriber_set_prefix"

  // The password the client logs in with: REDIS_PASSWORD when set and not
  // empty, else the configured one.
  std::string EffectivePassword() const;
  // The expected TLS server name, from the first address.
  std::string getServerName() const;
};

// A list as operators read it in error messages: "[kinesis pubsub]".
std::string BracketList(const std::vector<std::string>& items);

// Record types by the dispatcher that confirms their delivery.
using ReliableAckSourcesByDispatcher = std::map<std::string, std::set<std::string>>;

struct Config {
  std::string Host;                                       // "host"
  int64_t Port = 0;                                       // "port"
  int64_t StatusPort = 0;                                 // "status_port"
  std::optional<config::TLS> TLS;                         // "tls"
  bool UseDefaultEngCA = false;                           // "use_default_eng_ca"
  std::optional<config::RateLimit> RateLimit;             // "rate_limit"
  std::map<std::string, std::string> ReliableAckSources;  // "reliable_ack_sources"
  std::optional<std::string> Kafka;                       // "kafka", raw JSON text
  std::optional<config::Kinesis> Kinesis;                 // "kinesis"
  std::optional<config::Pubsub> Pubsub;                   // "pubsub"
  std::optional<std::string> ZMQ;                         // "zmq", raw JSON text
  std::optional<config::Redis> Redis;                     // "redis"
  std::string Namespace;                                  // "namespace"
  std::optional<metrics::MonitoringConfig> Monitoring;    // "monitoring"
  std::shared_ptr<datastore::simple::Config> LoggerConfig =
      std::make_shared<datastore::simple::Config>();        // "logger"; always present
  std::string LogLevel;                                     // "log_level"
  bool JSONLogEnable = false;                               // "json_log_enable"
  std::map<std::string, std::vector<std::string>> Records;  // "records"
  bool TransmitDecodedRecords = false;                      // "transmit_decoded_records"
  std::vector<std::string> VinsSignalTrackingEnabled;       // "vins_signal_tracking_enabled"
  std::optional<config::Airbrake> Airbrake;                 // member-name key "airbrake"
  std::optional<datastore::mqtt::Config> MQTT;              // "mqtt"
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

  std::set<std::string> VinsToTrack() const;

  // Applies log_level and json_log_enable to the sink.
  void configureLogger(const logger::Logger& logger) const;

  // Checks reliable_ack_sources against records and inverts it.
  Result<ReliableAckSourcesByDispatcher> configureReliableAckSources() const;
  std::map<std::string, std::string> CreateKinesisStreamMapping(
      const std::vector<std::string>& recordTypes) const;
};

// Decodes a configuration document: the first JSON value of `json`, which
// must be an object; whatever follows it is not looked at. Keys are matched
// to members without regard to case (an exact match wins), a key given again
// (in any case) decodes into what the earlier one gave, unknown keys are
// ignored, JSON null leaves a member at its zero value (a section absent),
// and a value of the wrong JSON type or out of range for its member fails
// with an error naming the key path and the expected type.
Result<std::shared_ptr<Config>> DecodeConfig(std::string_view json);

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
Result<std::shared_ptr<Config>> loadApplicationConfig(const std::string& path);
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
