// The "redis" section and what it derives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/decoding.h"

namespace lumatrace::datastore::redis {

struct Pool {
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

struct Section {
  std::vector<std::string> Addrs;      // "addrs"
  std::string Username;                // "username"
  std::string Password;                // "password"
  int64_t DB = 0;                      // "db"
  std::optional<config::TLS> TLS;      // "tls"
  bool OverrideTLSServerName = false;  // "override_tls_server_name"
  std::optional<redis::Pool> Pool;     // "pool"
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

Error DecodeSection(const config::Value& v, Section& s, const std::string& path);

}  // namespace lumatrace::datastore::redis
