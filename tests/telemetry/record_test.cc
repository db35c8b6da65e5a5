/*
 * Builds records from whole stream envelopes and checks what a later reader gets from them:
 * metadata, error replies, corrected payloads, decoded messages and JSON. A test typically
 * serializes a payload, wraps it with envelope(), passes the bytes to Make() or NewRecord(), and
 * reads the record back through Payload(), GetProtoMessage() and GetJSONPayload(). The result
 * holds an error and a record side by side, so refused input is examined through its record as
 * well. The samples carry a vin other than the connection's, which shows whether it was replaced.
 */
#include "telemetry/record.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "messages/stream_message.h"
#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"
#include "support/log_capture.h"
#include "telemetry/json.h"
#include "telemetry/record_fixture.h"
#include "telemetry/serializer.h"

namespace lumatrace::telemetry {
namespace {

namespace vd = ::telemetry::vehicle_data;
using lumatrace::testing::LogCapture;

using RecordTest = RecordFixture;

TEST_F(RecordTest, Metadata) {
  auto r = Make(envelope("other"));
  ASSERT_TRUE(r.ok());
  // The whole map is compared, so an added key fails as well as a missing one. The vin is the
  // connection's and not the envelope's MESSAGE-DEVICE, and the timestamp stays 0 although the
  // envelope has a createdAt. Only receivedat comes from the clock, so it is read back from the
  // record.
  const std::map<std::string, std::string> want = {
      {"vin", kDeviceID},
      {"receivedat", std::to_string(r.value->ReceivedTimestamp)},
      {"timestamp", "0"},
      {"txid", "tx-1"},
      {"txtype", "other"},
      {"version", "0"},
      {"device_client_version", "client/1.2.3"},
  };
  EXPECT_EQ(r.value->Metadata(), want);
}

// A stream envelope of exactly `size` bytes: the payload is grown until the
// layout reaches it.
std::string envelopeOfSize(size_t size) {
  Envelope env;
  env.topic = "bulk";
  // The 200 bytes leave room for the envelope's other fields. The subtraction is unsigned, so size
  // must be at least 200.
  env.payload.assign(size - 200, 'x');
  for (int i = 0; i < 16; ++i) {
    const size_t got = env.Bytes().size();
    if (got == size) return env.Bytes();
    // Corrects the payload by the amount the envelope missed the target: if it came out 40 bytes
    // short, the payload grows by 40. Adding before subtracting keeps the unsigned sum from
    // wrapping. Padding can shift the total again, hence several rounds.
    env.payload.resize(env.payload.size() + size - got);
  }
  // The ASSERT macros return nothing and so cannot be used in a function returning a string; this
  // records the failure and lets the caller's size check stop the test.
  ADD_FAILURE() << "no envelope of " << size << " bytes";
  return {};
}

TEST_F(RecordTest, SizeLimitIsOneMillionBytes) {
  const std::string exact = envelopeOfSize(1'000'000);
  ASSERT_EQ(exact.size(), 1'000'000u);
  auto ok = Make(exact);
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value->TxType, "bulk");

  LogCapture log(LogCapture::Layout::kJSON);
  auto serializer = Serializer({}, log.logger());
  // One byte more makes 1,000,001, so the limit itself is still accepted and the first size above
  // it is refused.
  auto refused = NewRecord(serializer, exact + std::string(1, '\0'), "socket-1", true);
  ASSERT_TRUE(refused.err.Is(ErrMessageTooLarge));
  EXPECT_EQ(refused.err.message(), "can't process message, size above 1mb");
  const Record& rec = *refused.value;
  // A refused message still gets a record tied to its serializer and keeping the transmit flag,
  // but what would come from the envelope or the socket id stays empty.
  EXPECT_EQ(rec.Serializer, serializer.get());
  EXPECT_TRUE(rec.transmitDecodedRecords);
  EXPECT_TRUE(rec.Txid.empty());
  EXPECT_TRUE(rec.TxType.empty());
  EXPECT_TRUE(rec.SocketID.empty());
  // An absent value, not an empty string: Encode() below has to report an error for it and not
  // hand out zero bytes.
  EXPECT_FALSE(rec.RawBytes.has_value());

  // The error reply names no transaction and carries the error text.
  const std::string replyBytes = rec.Error(refused.err);
  auto reply = messages::StreamMessageFromBytes(replyBytes);
  ASSERT_TRUE(reply.ok()) << reply.err.message();
  EXPECT_EQ(reply.value.TXID, "");
  EXPECT_EQ(reply.value.Payload, "can't process message, size above 1mb");
  EXPECT_EQ(reply.value.MessageTopic, "");
  EXPECT_EQ(reply.value.SenderID, "");
  EXPECT_EQ(reply.value.CreatedAt, 0u);
  EXPECT_EQ(reply.value.DeliveredAtEpochMs, 0u);

  // Such a record has no bytes to give: its encoding is the error a
  // back-end reports under that name.
  EXPECT_EQ(rec.LengthRawBytes(), 0u);
  auto encoded = rec.Encode();
  EXPECT_EQ(encoded.err.message(), "record_RawBytes_blank");
  EXPECT_TRUE(encoded.value.empty());
}

vd::Payload vehicleData() {
  vd::Payload p;
  p.set_vin("OTHER");
  p.mutable_created_at()->set_seconds(1700000000);
  auto add = [&](vd::Field key, const std::string& text) {
    vd::Datum* d = p.add_data();
    d->set_key(key);
    d->mutable_value()->set_string_value(text);
  };
  // Each entry takes another path: the first location becomes a structured value, the second stays
  // text, the odometer's exponent is written out, and the name passes through untouched.
  add(vd::Location, "(10.5 S, 20.25 W)");
  add(vd::Location, "(1 N, 2 E)");
  add(vd::Odometer, "1.5e3");
  add(vd::VehicleName, "plain");
  return p;
}

TEST_F(RecordTest, VehicleDataIsCorrectedAndReencoded) {
  vd::Payload sent = vehicleData();
  // Puts number 99 in the message's unknown field set, as if a newer sender had added a field to
  // the schema.
  sent.GetReflection()->MutableUnknownFields(&sent)->AddVarint(99, 12345);
  auto r = Make(envelope("V", sent.SerializeAsString()));
  ASSERT_TRUE(r.ok()) << r.err.message();
  const Record& rec = *r.value;

  vd::Payload got;
  ASSERT_TRUE(got.ParseFromString(std::string(rec.Payload())));
  EXPECT_EQ(got.vin(), kDeviceID);
  ASSERT_EQ(got.data_size(), 4);
  EXPECT_EQ(got.data(0).value().value_case(), vd::Value::kLocationValue);
  // South and west are negative, so 10.5 S has to come out as -10.5.
  EXPECT_DOUBLE_EQ(got.data(0).value().location_value().latitude(), -10.5);
  EXPECT_EQ(got.data(1).value().string_value(), "(1 N, 2 E)");
  EXPECT_EQ(got.data(2).value().string_value(), "1500.00000");
  EXPECT_EQ(got.data(3).value().string_value(), "plain");
  // Fields this server does not know go on to the back-ends unchanged...
  const auto& unknown = got.GetReflection()->GetUnknownFields(got);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 99);
  EXPECT_EQ(unknown.field(0).varint(), 12345u);

  // ... but are not part of the JSON form.
  auto json = rec.GetJSONPayload();
  ASSERT_TRUE(json.ok()) << json.err.message();
  EXPECT_EQ(json.value.find("12345"), std::string::npos) << json.value;
  // The four keys are data, createdAt, vin and isResend; an unknown field let through would make a
  // fifth.
  EXPECT_EQ(boost::json::parse(json.value).as_object().size(), 4u);

  ASSERT_NE(rec.GetProtoMessage(), nullptr);
  EXPECT_EQ(rec.GetProtoMessage()->GetDescriptor(), vd::Payload::descriptor());
  EXPECT_EQ(rec.SignalsCount(), 4);
}

// A canonical payload is corrected on the wire and decoded on first use; the
// same payload with a field this server does not know is decoded at once.
// Both must give the same record.
TEST_F(RecordTest, VehicleDataDecodedOnFirstUseMatchesTheFullDecode) {
  const vd::Payload sent = vehicleData();
  vd::Payload withUnknown = sent;
  withUnknown.GetReflection()->MutableUnknownFields(&withUnknown)->AddVarint(99, 1);
  auto lazy = Make(envelope("V", sent.SerializeAsString()));
  auto eager = Make(envelope("V", withUnknown.SerializeAsString()));
  ASSERT_TRUE(lazy.ok() && eager.ok());
  EXPECT_EQ(lazy.value->SignalsCount(), 4);
  EXPECT_EQ(eager.value->SignalsCount(), 4);

  // Several threads asking at once all get the one decoded message.
  const google::protobuf::Message* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& s : seen) {
    // Each thread writes only its own slot and is joined before the slots are read, so the record
    // is the only thing the threads contend for.
    threads.emplace_back([&s, &lazy] { s = lazy.value->GetProtoMessage(); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  // Compares addresses, not contents: two equal messages decoded separately would fail here.
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);

  // GetProtoMessage() gives a const message owned by the record, so field 99 has to be removed
  // from a copy. Without that the two serializations would differ by the unknown field alone.
  auto eagerMessage =
      std::unique_ptr<google::protobuf::Message>(eager.value->GetProtoMessage()->New());
  eagerMessage->CopyFrom(*eager.value->GetProtoMessage());
  eagerMessage->GetReflection()->MutableUnknownFields(eagerMessage.get())->Clear();
  EXPECT_EQ(seen[0]->SerializeAsString(), eagerMessage->SerializeAsString());
  EXPECT_EQ(lazy.value->Payload(), eagerMessage->SerializeAsString());
  EXPECT_EQ(lazy.value->GetJSONPayload().value, eager.value->GetJSONPayload().value);
}

TEST_F(RecordTest, EveryDecodedTypeGetsTheConnectionsVin) {
  ::telemetry::vehicle_alerts::VehicleAlerts alerts;
  alerts.set_vin("OTHER");
  // This value is milliseconds put in the seconds field; the second alert has true seconds. The
  // checks at the end expect the first to be split and the second left alone.
  alerts.add_alerts()->mutable_started_at()->set_seconds(1700000000123);
  alerts.add_alerts()->mutable_started_at()->set_seconds(1700000000);
  ::telemetry::vehicle_error::VehicleErrors errors;
  errors.set_vin("OTHER");
  // One entry is added, yet the expected signal count is 0: of the three types here only alerts
  // are counted by their entries.
  errors.add_errors();
  ::telemetry::vehicle_connectivity::VehicleConnectivity connectivity;
  connectivity.set_vin("OTHER");

  struct Case {
    std::string type;
    std::string payload;
    int signals;
  };
  for (const auto& c : std::vector<Case>{{"alerts", alerts.SerializeAsString(), 2},
                                         {"errors", errors.SerializeAsString(), 0},
                                         {"connectivity", connectivity.SerializeAsString(), 0}}) {
    SCOPED_TRACE(c.type);
    auto r = Make(envelope(c.type, c.payload));
    ASSERT_TRUE(r.ok()) << r.err.message();
    const google::protobuf::Message* m = r.value->GetProtoMessage();
    ASSERT_NE(m, nullptr);
    // Looking the field up by name lets one loop check three message classes without casting to
    // each.
    EXPECT_EQ(m->GetReflection()->GetString(*m, m->GetDescriptor()->FindFieldByName("vin")),
              kDeviceID);
    std::unique_ptr<google::protobuf::Message> reparsed(m->New());
    ASSERT_TRUE(reparsed->ParseFromString(std::string(r.value->Payload())));
    // The payload bytes and the decoded message must agree, so a vin replaced in only one of them
    // fails.
    EXPECT_EQ(reparsed->SerializeAsString(), m->SerializeAsString());
    EXPECT_EQ(r.value->SignalsCount(), c.signals);
  }

  auto r = Make(envelope("alerts", alerts.SerializeAsString()));
  const auto* decoded =
      static_cast<const ::telemetry::vehicle_alerts::VehicleAlerts*>(r.value->GetProtoMessage());
  // 1700000000123 divided by 1000 gives 1700000000 seconds with 123 left over, and 123
  // milliseconds are 123000000 nanoseconds.
  EXPECT_EQ(decoded->alerts(0).started_at().seconds(), 1700000000);
  EXPECT_EQ(decoded->alerts(0).started_at().nanos(), 123000000);
  EXPECT_EQ(decoded->alerts(1).started_at().seconds(), 1700000000);
  EXPECT_EQ(decoded->alerts(1).started_at().nanos(), 0);
}

TEST_F(RecordTest, UndecodablePayloadFailsAndLeavesThePayloadAsReceived) {
  vd::Payload badUtf8;
  // These bytes can never occur in UTF-8. The payload is well formed on the wire, so this case
  // fails on the string's content and not on its framing.
  badUtf8.set_vin("\xff\xfe");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"V", std::string("\xff\xff\xff", 3)},
      {"alerts", std::string("\x0a\x05\x01", 3)},
      {"V", badUtf8.SerializeAsString()},
  };
  // The first payload is a varint that never ends, and the second announces five bytes but carries
  // one. All must leave a record with its original payload and no message.
  for (const auto& [type, payload] : cases) {
    auto r = Make(envelope(type, payload));
    EXPECT_FALSE(r.ok()) << type;
    EXPECT_EQ(r.value->Payload(), payload);
    EXPECT_EQ(r.value->GetProtoMessage(), nullptr);
  }
}

TEST_F(RecordTest, TransmitDecodedRecordsReplacesThePayloadByJSON) {
  auto r = Make(envelope("V", vehicleData().SerializeAsString()), true);
  ASSERT_TRUE(r.ok()) << r.err.message();
  auto expected = MessageToJSON(*r.value->GetProtoMessage());
  EXPECT_EQ(r.value->Payload(), expected.value);
  EXPECT_EQ(r.value->GetJSONPayload().value, expected.value);
  EXPECT_EQ(boost::json::parse(r.value->Payload()).at("vin"), kDeviceID);

  // An empty payload is a valid message with every field at its default. The JSON still prints
  // those defaults, and the connection's vin is filled in.
  auto empty = Make(envelope("V"), true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value->Payload(), std::string(R"({"data":[],"createdAt":null,"vin":")") +
                                        kDeviceID + R"(","isResend":false})");

  auto other = Make(envelope("other", "raw"), true);
  ASSERT_TRUE(other.ok());
  // A type without a schema has no message to convert, so with the flag on its raw bytes give way
  // to an empty object; with it off they are kept.
  EXPECT_EQ(other.value->Payload(), "{}");
  auto otherOff = Make(envelope("other", "raw"), false);
  EXPECT_EQ(otherOff.value->Payload(), "raw");
  EXPECT_EQ(otherOff.value->GetJSONPayload().value, "{}");
}

TEST_F(RecordTest, OutOfRangeTimestampFailsOnlyWhenJSONIsTransmitted) {
  vd::Payload p;
  // Read as seconds this lies far beyond the year 9999, where a protobuf Timestamp ends. Unlike an
  // alert's started_at it is not rescaled, so the failure shows once JSON has to be made from it.
  p.mutable_created_at()->set_seconds(1700000000123);
  const std::string bytes = envelope("V", p.SerializeAsString());
  EXPECT_TRUE(Make(bytes, false).ok());
  auto on = Make(bytes, true);
  EXPECT_FALSE(on.ok());
  EXPECT_NE(on.err.message().find("timestamp"), std::string::npos) << on.err.message();
}

}  // namespace
}  // namespace lumatrace::telemetry
