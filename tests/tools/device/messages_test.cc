#include "device/messages.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "messages/stream_message.h"
#include "messages/zelvar/zelvar.h"
#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"

namespace lumatrace::clients::device {
namespace {

namespace vd = ::telemetry::vehicle_data;
constexpr const char* kVin = "00LSAMPLE1CAR0001";

TEST(BuildStreamEnvelope, FieldsAsTheServerReadsThem) {
  EnvelopeFields f;
  f.vin = kVin;
  f.txid = "tx-1";
  f.topic = "V";
  f.messageId = "m-1";
  f.createdAt = 1700000000;
  const std::string bytes = BuildStreamEnvelope(f, "payload-bytes");
  auto msg = messages::StreamMessageFromBytes(bytes);
  ASSERT_TRUE(msg.ok()) << msg.err.message();
  EXPECT_EQ(msg.value.SenderID, std::string("vehicle_device.") + kVin);
  EXPECT_EQ(msg.value.DeviceType, "vehicle_device");
  EXPECT_EQ(msg.value.DeviceID, kVin);
  EXPECT_EQ(msg.value.TXID, "tx-1");
  EXPECT_EQ(msg.value.Topic(), "V");
  EXPECT_EQ(msg.value.EnvMessageID, "m-1");
  EXPECT_EQ(msg.value.CreatedAt, 1700000000u);
  EXPECT_EQ(msg.value.Payload, "payload-bytes");
  // Delivery time is the server's to stamp.
  EXPECT_EQ(msg.value.DeliveredAtEpochMs, 0u);

  f.senderId = "energy_device.X";
  f.createdAt = 0;
  const std::string otherBytes = BuildStreamEnvelope(f, "");
  auto other = messages::StreamMessageFromBytes(otherBytes);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value.SenderID, "energy_device.X");
  EXPECT_GT(other.value.CreatedAt, 1700000000u);
}

TEST(Samples, VehicleDataIsRealistic) {
  vd::Payload p;
  ASSERT_TRUE(p.ParseFromString(SampleVehicleData(kVin, 1700000000)));
  EXPECT_EQ(p.data_size(), 20);
  EXPECT_EQ(p.vin(), kVin);
  EXPECT_EQ(p.created_at().seconds(), 1700000000);
  std::set<int> cases;
  bool locationText = false;
  for (const auto& d : p.data()) {
    cases.insert(static_cast<int>(d.value().value_case()));
    if (d.key() == vd::Location && d.value().has_string_value()) locationText = true;
  }
  EXPECT_TRUE(locationText);
  EXPECT_TRUE(cases.count(vd::Value::kDoubleValue));
  EXPECT_TRUE(cases.count(vd::Value::kIntValue));
  EXPECT_TRUE(cases.count(vd::Value::kShiftStateValue));
  // Size of the "V" messages the load figures are quoted for.
  const std::string env = BuildStreamEnvelope({kVin, "vehicle_device", "", "tx", "V", "", 1},
                                              SampleVehicleData(kVin, 1700000000));
  EXPECT_GT(env.size(), 400u);
  EXPECT_LT(env.size(), 800u);
}

TEST(Samples, AlertsErrorsAndUnknownTopic) {
  ::telemetry::vehicle_alerts::VehicleAlerts alerts;
  ASSERT_TRUE(alerts.ParseFromString(SampleVehicleAlerts(kVin, 1700000000)));
  ASSERT_EQ(alerts.alerts_size(), 2);
  EXPECT_FALSE(alerts.alerts(0).has_ended_at());
  EXPECT_TRUE(alerts.alerts(1).has_ended_at());
  ::telemetry::vehicle_error::VehicleErrors errors;
  ASSERT_TRUE(errors.ParseFromString(SampleVehicleErrors(kVin, 1700000000)));
  ASSERT_EQ(errors.errors_size(), 1);
  EXPECT_FALSE(errors.errors(0).tags().empty());

  EXPECT_TRUE(SamplePayload("V", kVin, 1).ok());
  EXPECT_FALSE(SamplePayload("connectivity", kVin, 1).ok());
}

TEST(PayloadFromJSON, ProtoJSONOfTheRecordType) {
  auto v =
      PayloadFromJSON("V", R"({"data":[{"key":"VehicleSpeed","value":{"doubleValue":12.5}}]})");
  ASSERT_TRUE(v.ok()) << v.err.message();
  vd::Payload p;
  ASSERT_TRUE(p.ParseFromString(v.value));
  ASSERT_EQ(p.data_size(), 1);
  EXPECT_EQ(p.data(0).key(), vd::VehicleSpeed);
  EXPECT_EQ(p.data(0).value().double_value(), 12.5);

  struct Bad {
    const char* topic;
    const char* json;
  };
  for (const Bad& b : {Bad{"V", R"({"data":[{"key":"NoSuchField"}]})"}, Bad{"V", "{"},
                       Bad{"alerts", R"({"alerts":"x"})"}, Bad{"other", "{}"}}) {
    SCOPED_TRACE(b.json);
    EXPECT_FALSE(PayloadFromJSON(b.topic, b.json).ok());
  }
}

TEST(ParseDescription, PayloadsOrSamples) {
  auto d = ParseDescription(R"({"vin": "VIN1", "records": [
      {"topic": "V", "payload": {"data": [{"key": "Gear", "value": {"shiftStateValue": "ShiftStateR"}}]}},
      {"topic": "errors"}]})",
                            1700000000);
  ASSERT_TRUE(d.ok()) << d.err.message();
  EXPECT_EQ(d.value.vin, "VIN1");
  ASSERT_EQ(d.value.records.size(), 2u);
  vd::Payload p;
  ASSERT_TRUE(p.ParseFromString(d.value.records[0].payload));
  EXPECT_EQ(p.data(0).value().shift_state_value(), vd::ShiftStateR);
  EXPECT_EQ(d.value.records[1].topic, "errors");
  // Map entries serialise in no fixed order, so compare as messages.
  ::telemetry::vehicle_error::VehicleErrors got, want;
  ASSERT_TRUE(got.ParseFromString(d.value.records[1].payload));
  ASSERT_TRUE(want.ParseFromString(SampleVehicleErrors("VIN1", 1700000000)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want));

  for (const char* bad : {R"({"records": 3})", R"({"records": [{"payload": {}}]})",
                          R"({"records": [{"topic": "V", "payload": {"data": 1}}]})",
                          R"({"records": [{"topic": "weather"}]})", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDescription(bad, 1).ok());
  }
}

TEST(ParseDescription, TheShippedExampleParses) {
  std::ifstream in(std::string(LUMATRACE_SOURCE_DIR) + "/tools/device/sample-description.json");
  ASSERT_TRUE(in) << "tools/device/sample-description.json is missing";
  std::stringstream text;
  text << in.rdbuf();
  auto d = ParseDescription(text.str(), 1700000000);
  ASSERT_TRUE(d.ok()) << d.err.message();
  ASSERT_EQ(d.value.records.size(), 4u);
  vd::Payload first;
  ASSERT_TRUE(first.ParseFromString(d.value.records[0].payload));
  EXPECT_EQ(first.data_size(), 6);
  EXPECT_TRUE(first.data(5).value().door_value().driverfront());
  EXPECT_EQ(d.value.records[3].payload, SampleVehicleData(d.value.vin, 1700000000));
}

TEST(DecodeReply, AcknowledgementsAndErrorReplies) {
  auto ack = DecodeReply(messages::zelvar::FlatbuffersStreamAckToBytes("tx-9", "V", "m"));
  ASSERT_TRUE(ack.ok()) << ack.err.message();
  EXPECT_EQ(ack.value.kind, Reply::Kind::kAck);
  EXPECT_EQ(ack.value.txid, "tx-9");
  EXPECT_EQ(ack.value.topic, "V");
  EXPECT_EQ(ack.value.messageId, "m");

  // The server's error reply: txid and the text in the payload, nothing else.
  auto err = DecodeReply(messages::zelvar::FlatbuffersStreamToBytes(
      "", "", "tx-10", "incorrect message format", 0, "", "", "", 0));
  ASSERT_TRUE(err.ok()) << err.err.message();
  EXPECT_EQ(err.value.kind, Reply::Kind::kError);
  EXPECT_EQ(err.value.txid, "tx-10");
  EXPECT_EQ(err.value.text, "incorrect message format");
}

TEST(DecodeReply, HostileBytesAreErrors) {
  const std::string ack = messages::zelvar::FlatbuffersStreamAckToBytes("tx", "V", "");
  const std::vector<std::string> inputs = {
      "",
      "\x01",
      "\x01\x02\x03",
      std::string("\xff\xff\xff\x7f", 4),
      ack.substr(0, ack.size() / 2),
      std::string(64, '\xff'),
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    EXPECT_FALSE(DecodeReply(in).ok());
  }
}

}  // namespace
}  // namespace lumatrace::clients::device
