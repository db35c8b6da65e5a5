// The load tool's MQTT mode: the packet codec byte for byte, and whole runs
// against a real mosquitto on loopback that requires client certificates.
#include "device/mqtt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "device/load.h"
#include "support/mosquitto.h"
#include "tools/device/load_report_checks.h"

namespace lumatrace::clients::device {
namespace {

using std::chrono::milliseconds;
using std::string_literals::operator""s;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(MqttCodec, RemainingLengthAtEveryWidth) {
  struct Case {
    size_t length;
    std::string encoded;  // hex; empty: refused
  };
  const std::vector<Case> cases = {
      {0, "00"},          {127, "7f"},           {128, "8001"},           {16'383, "ff7f"},
      {16'384, "808001"}, {2'097'151, "ffff7f"}, {2'097'152, "80808001"}, {268'435'455, "ffffff7f"},
      {268'435'456, ""},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    const bool ok = mqtt::AppendRemainingLength(out, c.length);
    EXPECT_EQ(ok, !c.encoded.empty()) << c.length;
    EXPECT_EQ(hex(out.substr(1)), c.encoded) << c.length;
  }
}

TEST(MqttCodec, PacketsAreEncodedExactly) {
  // CONNECT: "MQTT", level 4, clean session, keep-alive 60, client id "ab".
  EXPECT_EQ(hex(mqtt::EncodeConnect("ab", 60)), "100e00044d5154540402003c00026162");
  std::string publish;
  ASSERT_FALSE(mqtt::EncodePublish(publish, "a/b", 0x1234, "xy"));
  EXPECT_EQ(hex(publish),
            "32090003612f62123478"
            "79");
  // A payload past 127 bytes takes a second length byte.
  ASSERT_FALSE(mqtt::EncodePublish(publish, "t", 1, std::string(200, 'p')));
  EXPECT_EQ(hex(publish.substr(0, 8)),
            "32cd01000174"
            "0001");
  EXPECT_EQ(publish.size(), 3 + 205u);
  EXPECT_EQ(hex(mqtt::EncodeDisconnect()), "e000");

  EXPECT_TRUE(mqtt::EncodePublish(publish, "t", 0, "x"));  // 0 is not a QoS 1 identifier
  EXPECT_TRUE(mqtt::EncodePublish(publish, "", 1, "x"));
}

TEST(MqttCodec, ReaderSplitsPacketsWhateverTheReadBoundaries) {
  // CONNACK accepted, PUBACK 0x0102, PINGRESP, PUBACK 0xffff.
  const std::string stream = "\x20\x02\x00\x00\x40\x02\x01\x02\xd0\x00\x40\x02\xff\xff"s;
  for (size_t step : {size_t{1}, size_t{3}, stream.size()}) {
    mqtt::PacketReader reader(1024);
    std::vector<mqtt::Packet> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      reader.Append(std::string_view(stream).substr(at, step));
      for (;;) {
        auto next = reader.Next();
        ASSERT_FALSE(next.err) << next.err.message();
        if (!next.value) break;
        got.push_back(*next.value);
      }
    }
    ASSERT_EQ(got.size(), 4u) << "step " << step;
    EXPECT_EQ(mqtt::ConnackCode(got[0]).value, 0);
    EXPECT_EQ(mqtt::PubackId(got[1]).value, 0x0102);
    EXPECT_EQ(got[2].type, mqtt::PacketType::kPingresp);
    EXPECT_EQ(mqtt::PubackId(got[3]).value, 0xffff);
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

TEST(MqttCodec, MalformedInputIsAnError) {
  // A remaining length of five bytes.
  mqtt::PacketReader tooLong(1024);
  tooLong.Append("\x40\x80\x80\x80\x80\x01"s);
  EXPECT_TRUE(tooLong.Next().err);
  EXPECT_TRUE(tooLong.Next().err);  // and it stays failed

  // Above the reader's bound, refused before the body arrives.
  mqtt::PacketReader bounded(16);
  bounded.Append("\x30\x11"s);
  EXPECT_TRUE(bounded.Next().err);

  mqtt::PacketReader reader(1024);
  reader.Append("\x40\x03\x00\x01\x00\x20\x01\x00\x42\x02\x00\x01"s);
  auto puback = reader.Next();
  ASSERT_TRUE(puback.value.has_value());
  EXPECT_TRUE(mqtt::PubackId(*puback.value).err);  // three bytes of body
  auto connack = reader.Next();
  ASSERT_TRUE(connack.value.has_value());
  EXPECT_TRUE(mqtt::ConnackCode(*connack.value).err);  // one byte of body
  auto flagged = reader.Next();
  ASSERT_TRUE(flagged.value.has_value());
  EXPECT_TRUE(mqtt::PubackId(*flagged.value).err);  // reserved flags set
}

// Every byte value, and long enough for a two-byte remaining length.
std::string binaryPayload() {
  std::string p;
  for (int i = 0; i < 300; ++i) p.push_back(static_cast<char>(i % 256));
  return p;
}

class MqttLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BrokerOptions bo;
    bo.tls = true;
    bo.requireClientCertificate = true;
    broker_ = std::make_unique<testing::Mosquitto>(bo);
    ASSERT_TRUE(broker_->Start()) << broker_->log();
  }

  LoadOptions options() const {
    LoadOptions lo;
    lo.protocol = LoadProtocol::kMqtt;
    lo.client.host = "127.0.0.1";
    lo.client.serverName = "localhost";
    lo.client.port = broker_->port();
    lo.client.caFile = broker_->caFile().string();
    lo.client.certFile = broker_->clientCertFile().string();
    lo.client.keyFile = broker_->clientKeyFile().string();
    lo.client.connectTimeout = milliseconds(3000);
    lo.client.handshakeTimeout = milliseconds(3000);
    lo.vin = "00LSAMPLE1CAR0001";
    lo.records = {{"V", binaryPayload()}, {"alerts", "short"}};
    lo.connections = 3;
    lo.threads = 2;
    lo.window = 4;
    lo.duration = std::chrono::seconds(20);
    lo.connectRate = 1000;
    lo.drainTimeout = milliseconds(2000);
    return lo;
  }

  std::unique_ptr<testing::Mosquitto> broker_;
};

TEST_F(MqttLoadTest, EveryPublishIsAcknowledgedAndArrivesIntact) {
  testing::Subscriber subscriber(*broker_, "vehicles/#", /*hex=*/true);
  LoadOptions lo = options();
  lo.countPerConnection = 40;
  auto res = RunLoad(lo);
  ASSERT_TRUE(res.ok()) << res.err.message();
  const LoadReport& r = res.value;
  EXPECT_EQ(r.established, 3) << r.firstError;
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.sent, 120);
  EXPECT_EQ(r.acks, 120);
  EXPECT_EQ(r.errorReplies, 0);
  ExpectTimingsOfAnsweredRun(r);

  ASSERT_TRUE(subscriber.WaitFor(120)) << subscriber.Messages().size();
  auto messages = subscriber.Messages();
  ASSERT_EQ(messages.size(), 120u);
  int vehicle = 0, alerts = 0;
  for (const auto& m : messages) {
    EXPECT_EQ(m.qos, 1);
    EXPECT_FALSE(m.retained);
    if (m.topic == "vehicles/00LSAMPLE1CAR0001/V") {
      ++vehicle;
      EXPECT_EQ(m.payload, hex(binaryPayload()));
    } else {
      EXPECT_EQ(m.topic, "vehicles/00LSAMPLE1CAR0001/alerts");
      EXPECT_EQ(m.payload, hex("short"));
      ++alerts;
    }
  }
  EXPECT_EQ(vehicle, 60);
  EXPECT_EQ(alerts, 60);
}

TEST_F(MqttLoadTest, OpenLoopKeepsToItsScheduleAndIdleConnectionsStay) {
  LoadOptions lo = options();
  lo.connections = 2;
  lo.targetRate = 200;
  lo.duration = std::chrono::seconds(1);
  auto res = RunLoad(lo);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_LE(res.value.sent, 202);
  EXPECT_GT(res.value.sent, 50);
  EXPECT_EQ(res.value.acks, res.value.sent);

  // Held without traffic, the connections are neither refused nor dropped
  // by the broker (no keep-alive is asked for).
  LoadOptions idle = options();
  idle.idle = true;
  idle.duration = std::chrono::seconds(2);
  auto held = RunLoad(idle);
  ASSERT_TRUE(held.ok()) << held.err.message();
  EXPECT_EQ(held.value.established, 3) << held.value.firstError;
  EXPECT_EQ(held.value.sent, 0);
  EXPECT_EQ(broker_->log().find("exceeded timeout"), std::string::npos) << broker_->log();
}

TEST_F(MqttLoadTest, RefusedConnectionsAreCountedWithTheirReason) {
  struct Case {
    const char* name;
    void (*change)(LoadOptions&, const testing::Mosquitto&);
    const char* reason;  // part of the first error
  };
  const std::vector<Case> cases = {
      {"NoClientCertificate",
       [](LoadOptions& o, const testing::Mosquitto&) {
         o.client.certFile.clear();
         o.client.keyFile.clear();
       },
       "mqtt"},
      {"BrokerOfAnotherAuthority",
       [](LoadOptions& o, const testing::Mosquitto& b) {
         // The broker's own client certificate is no authority.
         o.client.caFile = b.clientCertFile().string();
       },
       "tls handshake"},
  };
  for (const auto& c : cases) {
    LoadOptions lo = options();
    lo.connections = 2;
    lo.duration = std::chrono::seconds(1);
    c.change(lo, *broker_);
    auto res = RunLoad(lo);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.err.message();
    EXPECT_EQ(res.value.established, 0) << c.name;
    EXPECT_EQ(res.value.failed, 2) << c.name;
    EXPECT_NE(res.value.firstError.find(c.reason), std::string::npos)
        << c.name << ": " << res.value.firstError;
    EXPECT_EQ(res.value.sent, 0) << c.name;
  }
}

TEST(MqttLoad, BrokerRefusalIsReportedFromItsConnack) {
  // A broker that wants a user name refuses an anonymous client in CONNACK.
  testing::BrokerOptions bo;
  bo.tls = true;
  bo.requireClientCertificate = true;
  bo.username = "fleet";
  bo.password = "secret";
  testing::Mosquitto broker(bo);
  ASSERT_TRUE(broker.Start()) << broker.log();
  LoadOptions lo;
  lo.protocol = LoadProtocol::kMqtt;
  lo.client.port = broker.port();
  lo.client.serverName = "localhost";
  lo.client.caFile = broker.caFile().string();
  lo.client.certFile = broker.clientCertFile().string();
  lo.client.keyFile = broker.clientKeyFile().string();
  lo.vin = "00LSAMPLE1CAR0001";
  lo.records = {{"V", "p"}};
  lo.connections = 1;
  lo.duration = std::chrono::seconds(1);
  auto res = RunLoad(lo);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.failed, 1);
  EXPECT_NE(res.value.firstError.find("not authorized"), std::string::npos) << res.value.firstError;
}

}  // namespace
}  // namespace lumatrace::clients::device
