// The "mqtt" section.
#pragma once

#include <cstdint>
#include <string>

#include "config/decoding.h"

namespace lumatrace::datastore::mqtt {

// Zero values are replaced by the defaults when the producer is built.
struct Section {
  std::string Broker;                // "broker"
  std::string ClientID;              // "client_id"
  std::string Username;              // "username"
  std::string Password;              // "password"
  std::string TopicBase;             // "topic_base"
  uint8_t QoS = 0;                   // "qos"
  bool Retained = false;             // "retained"
  int64_t ConnectTimeout = 0;        // "connect_timeout_ms"; default 30000
  int64_t PublishTimeout = 0;        // "publish_timeout_ms"; default 2500
  int64_t DisconnectTimeout = 0;     // "disconnect_timeout_ms"; default 250
  int64_t ConnectRetryInterval = 0;  // "connect_retry_interval_ms"; default 10000
  int64_t KeepAlive = 0;             // "keep_alive_seconds"; default 30
};

Error DecodeSection(const config::Value& v, Section& m, const std::string& path);

}  // namespace lumatrace::datastore::mqtt
