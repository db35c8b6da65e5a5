// A device's connection in miniature, for the tests of what is built from
// its messages: its identity, stream envelopes as it sends them, and the
// serializer that turns them into records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "messages/zelvar/zelvar.h"
#include "telemetry/record.h"
#include "telemetry/serializer.h"

namespace lumatrace::telemetry {

inline constexpr char kDeviceID[] = "00LSAMPLE0CAR0001";
inline constexpr char kSenderID[] = "vehicle_device.00LSAMPLE0CAR0001";

inline int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Envelope {
  std::string sender = kSenderID;
  std::string topic = "V";
  std::string txid = "tx-1";
  std::string payload;
  uint32_t createdAt = 1700000000;
  std::string messageID = "msg-1";
  std::string deviceType = "vehicle_device";
  std::string deviceID = "MESSAGE-DEVICE";
  uint64_t deliveredAt = 5;

  std::string Bytes() const {
    return messages::zelvar::FlatbuffersStreamToBytes(sender, topic, txid, payload, createdAt,
                                                      messageID, deviceType, deviceID, deliveredAt);
  }
};

inline std::string envelope(std::string topic, std::string payload = "",
                            std::string txid = "tx-1") {
  Envelope env;
  env.topic = std::move(topic);
  env.payload = std::move(payload);
  env.txid = std::move(txid);
  return env.Bytes();
}

// Records built the way a connection builds them: its identity, its
// serializer, its socket id.
class RecordFixture : public ::testing::Test {
 protected:
  std::shared_ptr<BinarySerializer> Serializer(std::shared_ptr<const DispatchRules> rules = {},
                                               std::shared_ptr<logger::Logger> log = {}) {
    auto identity =
        std::make_shared<RequestIdentity>(RequestIdentity{kDeviceID, kSenderID, "client/1.2.3"});
    if (!log) log = logger::Logger::Discard();
    return NewBinarySerializer(identity, rules ? rules : std::make_shared<DispatchRules>(), log);
  }

  Result<std::shared_ptr<Record>> Make(const std::string& bytes, bool transmit = false) {
    return NewRecord(Serializer(), bytes, "socket-1", transmit);
  }
};

}  // namespace lumatrace::telemetry
