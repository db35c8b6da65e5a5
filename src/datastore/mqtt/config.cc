#include "datastore/mqtt/config.h"

namespace lumatrace::datastore::mqtt {

Error DecodeSection(const config::Value& v, Section& m, const std::string& path) {
  using namespace config;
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

}  // namespace lumatrace::datastore::mqtt
