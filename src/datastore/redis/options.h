#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/tls_settings.h"

namespace lumatrace::datastore::redis {

// What the Redis producer builds its client from. Pool settings of 0 mean
// the client's own default; durations are nanoseconds.
struct ClientOptions {
  std::vector<std::string> Addrs;
  std::string Username;
  std::string Password;
  int64_t DB = 0;
  std::optional<TLSClientSettings> TLS;
  bool ClusterMode = false;
  int64_t PoolSize = 0;
  int64_t MinIdleConns = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxActiveConns = 0;
  int64_t PoolTimeout = 0;
  int64_t ReadTimeout = 0;
  int64_t WriteTimeout = 0;
  int64_t ConnMaxIdleTime = 0;
  int64_t ConnMaxLifetime = 0;
};

// What the Redis producer is built with.
struct Options {
  ClientOptions client;
  // 0: kDefaultPublishTimeout.
  std::chrono::nanoseconds publishTimeout{0};
  bool publishVINTopics = false;
  std::string subscriberSetPrefix;
  std::string ns;
};

}  // namespace lumatrace::datastore::redis
