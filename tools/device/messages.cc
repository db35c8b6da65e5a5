#include "device/messages.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <memory>

#include "messages/zelvar/zelvar.h"
#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"

namespace lumatrace::clients::device {

namespace vd = ::telemetry::vehicle_data;
namespace va = ::telemetry::vehicle_alerts;
namespace ve = ::telemetry::vehicle_error;
namespace zelvar = messages::zelvar;

namespace {

uint32_t nowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void setTimestamp(google::protobuf::Timestamp* ts, uint32_t seconds) {
  ts->set_seconds(seconds);
  ts->set_nanos(0);
}

vd::Value* addDatum(vd::Payload& payload, vd::Field key) {
  vd::Datum* d = payload.add_data();
  d->set_key(key);
  return d->mutable_value();
}

}  // namespace

std::string BuildStreamEnvelope(const EnvelopeFields& fields, std::string_view payload) {
  const std::string sender =
      fields.senderId.empty() ? fields.deviceType + "." + fields.vin : fields.senderId;
  const uint32_t createdAt = fields.createdAt == 0 ? nowSeconds() : fields.createdAt;
  return zelvar::FlatbuffersStreamToBytes(sender, fields.topic, fields.txid, payload, createdAt,
                                          fields.messageId, fields.deviceType, fields.vin, 0);
}

std::string SampleVehicleData(std::string_view vin, uint32_t createdAt) {
  vd::Payload p;
  p.set_vin(std::string(vin));
  setTimestamp(p.mutable_created_at(), createdAt == 0 ? nowSeconds() : createdAt);
  p.set_is_resend(false);
  // What a driving car reports in one sampling period: the location as the
  // text vehicles send (the server turns it into coordinates), drivetrain and
  // battery readings, and the gear as an enum.
  addDatum(p, vd::Location)->set_string_value("(40.512345 N, 101.234567 W)");
  addDatum(p, vd::VehicleSpeed)->set_double_value(88.4);
  addDatum(p, vd::Odometer)->set_double_value(15234.71);
  addDatum(p, vd::PackVoltage)->set_double_value(398.25);
  addDatum(p, vd::PackCurrent)->set_double_value(-42.5);
  addDatum(p, vd::Soc)->set_double_value(71.34);
  addDatum(p, vd::Gear)->set_shift_state_value(vd::ShiftStateD);
  addDatum(p, vd::IsolationResistance)->set_int_value(4500);
  addDatum(p, vd::PedalPosition)->set_double_value(18.5);
  addDatum(p, vd::BrakePedal)->set_boolean_value(false);
  addDatum(p, vd::GpsHeading)->set_double_value(271.5);
  addDatum(p, vd::BrickVoltageMax)->set_double_value(3.985);
  addDatum(p, vd::ModuleTempMax)->set_double_value(31.25);
  addDatum(p, vd::RatedRange)->set_double_value(212.7);
  addDatum(p, vd::ChargeLimitSoc)->set_int_value(90);
  addDatum(p, vd::EstBatteryRange)->set_double_value(198.3);
  addDatum(p, vd::BatteryLevel)->set_double_value(70.9);
  addDatum(p, vd::ChargeAmps)->set_int_value(0);
  addDatum(p, vd::ChargerPhases)->set_long_value(3);
  addDatum(p, vd::DiStateR)->set_string_value("drive_enabled");
  return p.SerializeAsString();
}

std::string SampleVehicleAlerts(std::string_view vin, uint32_t createdAt) {
  const uint32_t at = createdAt == 0 ? nowSeconds() : createdAt;
  va::VehicleAlerts msg;
  msg.set_vin(std::string(vin));
  setTimestamp(msg.mutable_created_at(), at);
  va::VehicleAlert* tyre = msg.add_alerts();
  tyre->set_name("tyre_pressure_low");
  tyre->add_audiences(va::Customer);
  tyre->add_audiences(va::Service);
  setTimestamp(tyre->mutable_started_at(), at - 120);
  va::VehicleAlert* door = msg.add_alerts();
  door->set_name("door_open_while_driving");
  door->add_audiences(va::Customer);
  setTimestamp(door->mutable_started_at(), at - 30);
  setTimestamp(door->mutable_ended_at(), at - 5);
  return msg.SerializeAsString();
}

std::string SampleVehicleErrors(std::string_view vin, uint32_t createdAt) {
  const uint32_t at = createdAt == 0 ? nowSeconds() : createdAt;
  ve::VehicleErrors msg;
  msg.set_vin(std::string(vin));
  setTimestamp(msg.mutable_created_at(), at);
  ve::VehicleError* e = msg.add_errors();
  e->set_name("gateway_watchdog_reset");
  e->set_body("watchdog expired after 5000 ms");
  (*e->mutable_tags())["module"] = "gateway";
  (*e->mutable_tags())["firmware"] = "2024.14.3";
  setTimestamp(e->mutable_created_at(), at - 60);
  return msg.SerializeAsString();
}

Result<std::string> SamplePayload(std::string_view topic, std::string_view vin,
                                  uint32_t createdAt) {
  if (topic == "V") return {SampleVehicleData(vin, createdAt), {}};
  if (topic == "alerts") return {SampleVehicleAlerts(vin, createdAt), {}};
  if (topic == "errors") return {SampleVehicleErrors(vin, createdAt), {}};
  return {{}, Error::Format("no built-in sample for record type \"{}\"", topic)};
}

Result<std::string> PayloadFromJSON(std::string_view topic, std::string_view json) {
  std::unique_ptr<google::protobuf::Message> msg;
  if (topic == "V") {
    msg = std::make_unique<vd::Payload>();
  } else if (topic == "alerts") {
    msg = std::make_unique<va::VehicleAlerts>();
  } else if (topic == "errors") {
    msg = std::make_unique<ve::VehicleErrors>();
  } else {
    return {{}, Error::Format("no schema for record type \"{}\"", topic)};
  }
  auto status = google::protobuf::util::JsonStringToMessage(std::string(json), msg.get());
  if (!status.ok()) {
    return {{}, Error::Format("record type \"{}\": {}", topic, status.message().as_string())};
  }
  return {msg->SerializeAsString(), {}};
}

Result<DeviceDescription> ParseDescription(std::string_view json, uint32_t createdAt) {
  // The description is read through protobuf's JSON reader, so the payloads
  // inside it are checked by the same rules as PayloadFromJSON.
  google::protobuf::Struct doc;
  auto status = google::protobuf::util::JsonStringToMessage(std::string(json), &doc);
  if (!status.ok()) {
    return {{}, Error::Format("description: {}", status.message().as_string())};
  }
  DeviceDescription out;
  const auto& fields = doc.fields();
  if (auto it = fields.find("vin"); it != fields.end()) {
    if (it->second.kind_case() != google::protobuf::Value::kStringValue) {
      return {{}, Error("description: \"vin\" must be a string")};
    }
    out.vin = it->second.string_value();
  }
  auto recs = fields.find("records");
  if (recs == fields.end() || recs->second.kind_case() != google::protobuf::Value::kListValue) {
    return {{}, Error("description: \"records\" must be a list")};
  }
  size_t index = 0;
  for (const auto& item : recs->second.list_value().values()) {
    if (item.kind_case() != google::protobuf::Value::kStructValue) {
      return {{}, Error::Format("description: record {} must be an object", index)};
    }
    const auto& rf = item.struct_value().fields();
    auto topic = rf.find("topic");
    if (topic == rf.end() || topic->second.kind_case() != google::protobuf::Value::kStringValue) {
      return {{}, Error::Format("description: record {} needs a \"topic\" string", index)};
    }
    RecordDescription rec{topic->second.string_value(), {}};
    if (auto payload = rf.find("payload"); payload != rf.end()) {
      std::string payloadJSON;
      auto ps = google::protobuf::util::MessageToJsonString(payload->second, &payloadJSON);
      if (!ps.ok()) return {{}, Error::Format("description: {}", ps.message().as_string())};
      auto bytes = PayloadFromJSON(rec.topic, payloadJSON);
      if (!bytes.ok()) {
        return {{}, Error::Format("description: record {}: {}", index, bytes.err.message())};
      }
      rec.payload = std::move(bytes.value);
    } else {
      auto bytes = SamplePayload(rec.topic, out.vin, createdAt);
      if (!bytes.ok()) {
        return {{}, Error::Format("description: record {}: {}", index, bytes.err.message())};
      }
      rec.payload = std::move(bytes.value);
    }
    out.records.push_back(std::move(rec));
    ++index;
  }
  return {std::move(out), {}};
}

Result<Reply> DecodeReply(std::string_view bytes) {
  // The envelope reader keeps views into the input and reads scalars in
  // place, so give it a heap copy: aligned, and alive for the whole call.
  const std::string owned(bytes);
  auto parsed = zelvar::FlatbuffersEnvelopeFromBytes(owned);
  if (!parsed.ok()) return {{}, parsed.err};
  const zelvar::FlatbuffersEnvelope& env = parsed.value.envelope;
  Reply reply;
  reply.txid = std::string(env.TxidBytes());
  reply.topic = std::string(env.TopicBytes());
  reply.messageId = std::string(env.MessageIdBytes());
  reply.messageType = env.MessageType();
  if (reply.messageType == zelvar::MessageFlatbuffersStreamAck) {
    reply.kind = Reply::Kind::kAck;
  } else if (reply.messageType == zelvar::MessageFlatbuffersStream) {
    auto stream = zelvar::FlatbuffersStreamFromMember(parsed.value.member);
    if (!stream.ok()) return {{}, stream.err};
    reply.kind = Reply::Kind::kError;
    reply.text = std::string(stream.value.PayloadBytes());
  }
  return {std::move(reply), {}};
}

}  // namespace lumatrace::clients::device
