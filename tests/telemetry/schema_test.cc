#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"
#include "protos/vehicle_metric.pb.h"
#include "schema_expected_helper.h"

namespace lumatrace::telemetry {
namespace {

namespace pb = google::protobuf;
using testing::EnumValue;

// The schema's own name for a field's type: the scalar keyword, or the
// message or enum name.
std::string typeName(const pb::FieldDescriptor* f) {
  if (f->message_type()) return f->message_type()->full_name();
  if (f->enum_type()) return f->enum_type()->name();
  return f->type_name();
}

void expectEnum(const pb::EnumDescriptor* e, const std::vector<EnumValue>& expected) {
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value_count(), static_cast<int>(expected.size())) << e->full_name();
  for (const auto& v : expected) {
    const auto* byName = e->FindValueByName(v.name);
    ASSERT_NE(byName, nullptr) << e->full_name() << "." << v.name;
    EXPECT_EQ(byName->number(), v.number) << e->full_name() << "." << v.name;
    const auto* byNumber = e->FindValueByNumber(v.number);
    ASSERT_NE(byNumber, nullptr);
    EXPECT_EQ(byNumber->name(), v.name) << e->full_name() << " = " << v.number;
  }
}

TEST(VehicleDataSchema, FieldEnumHasEveryKeyWithItsNumber) {
  const auto& expected = testing::ExpectedFieldEnum();
  ASSERT_EQ(expected.size(), 272u);
  expectEnum(::telemetry::vehicle_data::Field_descriptor(), expected);
}

TEST(VehicleDataSchema, EveryOtherEnumMatches) {
  const pb::FileDescriptor* file = ::telemetry::vehicle_data::Payload::descriptor()->file();
  std::set<std::string> declared;
  for (int i = 0; i < file->enum_type_count(); ++i) declared.insert(file->enum_type(i)->name());
  std::set<std::string> expectedNames = {"Field"};
  for (const auto& e : testing::ExpectedVehicleDataEnums()) {
    expectedNames.insert(e.name);
    SCOPED_TRACE(e.name);
    expectEnum(file->FindEnumTypeByName(e.name), e.values);
  }
  EXPECT_EQ(declared, expectedNames);
}

TEST(VehicleDataSchema, ValueOneofCases) {
  const pb::Descriptor* value = ::telemetry::vehicle_data::Value::descriptor();
  ASSERT_EQ(value->oneof_decl_count(), 1);
  const pb::OneofDescriptor* oneof = value->oneof_decl(0);
  EXPECT_EQ(oneof->name(), "value");
  const auto& cases = testing::ExpectedValueCases();
  EXPECT_EQ(value->field_count(), static_cast<int>(cases.size()));
  EXPECT_EQ(oneof->field_count(), static_cast<int>(cases.size()));
  EXPECT_EQ(value->FindFieldByNumber(20), nullptr);
  for (const auto& c : cases) {
    const pb::FieldDescriptor* f = value->FindFieldByNumber(c.number);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->name(), c.name);
    EXPECT_EQ(f->json_name(), c.jsonName);
    EXPECT_EQ(f->containing_oneof(), oneof) << c.name;
    std::string type = typeName(f);
    if (f->message_type()) type = f->message_type()->name();
    EXPECT_EQ(type, c.type) << c.name;
  }
}

struct FieldRow {
  std::string message;  // full name
  int number;
  std::string name;
  std::string type;
  bool repeated;
  std::string jsonName;
};

// Every message field of the five schemas except the oneof cases above.
const std::vector<FieldRow> kFields = {
    {"telemetry.vehicle_data.LocationValue", 1, "latitude", "double", false, "latitude"},
    {"telemetry.vehicle_data.LocationValue", 2, "longitude", "double", false, "longitude"},
    {"telemetry.vehicle_data.Doors", 1, "DriverFront", "bool", false, "DriverFront"},
    {"telemetry.vehicle_data.Doors", 2, "DriverRear", "bool", false, "DriverRear"},
    {"telemetry.vehicle_data.Doors", 3, "PassengerFront", "bool", false, "PassengerFront"},
    {"telemetry.vehicle_data.Doors", 4, "PassengerRear", "bool", false, "PassengerRear"},
    {"telemetry.vehicle_data.Doors", 5, "TrunkFront", "bool", false, "TrunkFront"},
    {"telemetry.vehicle_data.Doors", 6, "TrunkRear", "bool", false, "TrunkRear"},
    {"telemetry.vehicle_data.TireLocation", 1, "front_left", "bool", false, "frontLeft"},
    {"telemetry.vehicle_data.TireLocation", 2, "front_right", "bool", false, "frontRight"},
    {"telemetry.vehicle_data.TireLocation", 3, "rear_left", "bool", false, "rearLeft"},
    {"telemetry.vehicle_data.TireLocation", 4, "rear_right", "bool", false, "rearRight"},
    {"telemetry.vehicle_data.TireLocation", 5, "semi_middle_axle_left_2", "bool", false,
     "semiMiddleAxleLeft2"},
    {"telemetry.vehicle_data.TireLocation", 6, "semi_middle_axle_right_2", "bool", false,
     "semiMiddleAxleRight2"},
    {"telemetry.vehicle_data.TireLocation", 7, "semi_rear_axle_left", "bool", false,
     "semiRearAxleLeft"},
    {"telemetry.vehicle_data.TireLocation", 8, "semi_rear_axle_right", "bool", false,
     "semiRearAxleRight"},
    {"telemetry.vehicle_data.TireLocation", 9, "semi_rear_axle_left_2", "bool", false,
     "semiRearAxleLeft2"},
    {"telemetry.vehicle_data.TireLocation", 10, "semi_rear_axle_right_2", "bool", false,
     "semiRearAxleRight2"},
    {"telemetry.vehicle_data.Time", 1, "hour", "int32", false, "hour"},
    {"telemetry.vehicle_data.Time", 2, "minute", "int32", false, "minute"},
    {"telemetry.vehicle_data.Time", 3, "second", "int32", false, "second"},
    {"telemetry.vehicle_data.Datum", 1, "key", "Field", false, "key"},
    {"telemetry.vehicle_data.Datum", 2, "value", "telemetry.vehicle_data.Value", false, "value"},
    {"telemetry.vehicle_data.Payload", 1, "data", "telemetry.vehicle_data.Datum", true, "data"},
    {"telemetry.vehicle_data.Payload", 2, "created_at", "google.protobuf.Timestamp", false,
     "createdAt"},
    {"telemetry.vehicle_data.Payload", 3, "vin", "string", false, "vin"},
    {"telemetry.vehicle_data.Payload", 4, "is_resend", "bool", false, "isResend"},
    {"telemetry.vehicle_alerts.VehicleAlerts", 1, "alerts", "telemetry.vehicle_alerts.VehicleAlert",
     true, "alerts"},
    {"telemetry.vehicle_alerts.VehicleAlerts", 2, "created_at", "google.protobuf.Timestamp", false,
     "createdAt"},
    {"telemetry.vehicle_alerts.VehicleAlerts", 3, "vin", "string", false, "vin"},
    {"telemetry.vehicle_alerts.VehicleAlert", 1, "name", "string", false, "name"},
    {"telemetry.vehicle_alerts.VehicleAlert", 2, "audiences", "Audience", true, "audiences"},
    {"telemetry.vehicle_alerts.VehicleAlert", 3, "started_at", "google.protobuf.Timestamp", false,
     "startedAt"},
    {"telemetry.vehicle_alerts.VehicleAlert", 4, "ended_at", "google.protobuf.Timestamp", false,
     "endedAt"},
    {"telemetry.vehicle_error.VehicleErrors", 1, "errors", "telemetry.vehicle_error.VehicleError",
     true, "errors"},
    {"telemetry.vehicle_error.VehicleErrors", 2, "created_at", "google.protobuf.Timestamp", false,
     "createdAt"},
    {"telemetry.vehicle_error.VehicleErrors", 3, "vin", "string", false, "vin"},
    {"telemetry.vehicle_error.VehicleError", 1, "created_at", "google.protobuf.Timestamp", false,
     "createdAt"},
    {"telemetry.vehicle_error.VehicleError", 2, "name", "string", false, "name"},
    {"telemetry.vehicle_error.VehicleError", 3, "tags",
     "telemetry.vehicle_error.VehicleError.TagsEntry", true, "tags"},
    {"telemetry.vehicle_error.VehicleError", 4, "body", "string", false, "body"},
    {"telemetry.vehicle_connectivity.VehicleConnectivity", 1, "vin", "string", false, "vin"},
    {"telemetry.vehicle_connectivity.VehicleConnectivity", 2, "connection_id", "string", false,
     "connectionId"},
    {"telemetry.vehicle_connectivity.VehicleConnectivity", 3, "status", "ConnectivityEvent", false,
     "status"},
    {"telemetry.vehicle_connectivity.VehicleConnectivity", 4, "created_at",
     "google.protobuf.Timestamp", false, "createdAt"},
    {"telemetry.vehicle_connectivity.VehicleConnectivity", 5, "network_interface", "string", false,
     "networkInterface"},
    {"telemetry.vehicle_metrics.VehicleMetrics", 1, "metrics", "telemetry.vehicle_metrics.Metric",
     true, "metrics"},
    {"telemetry.vehicle_metrics.VehicleMetrics", 2, "created_at", "google.protobuf.Timestamp",
     false, "createdAt"},
    {"telemetry.vehicle_metrics.VehicleMetrics", 3, "vin", "string", false, "vin"},
    {"telemetry.vehicle_metrics.Metric", 1, "name", "string", false, "name"},
    {"telemetry.vehicle_metrics.Metric", 2, "tags", "telemetry.vehicle_metrics.Metric.TagsEntry",
     true, "tags"},
    {"telemetry.vehicle_metrics.Metric", 3, "value", "double", false, "value"},
};

TEST(RecordSchemas, MessageFields) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  std::map<std::string, int> fieldsPerMessage;
  for (const auto& row : kFields) {
    SCOPED_TRACE(row.message + "." + row.name);
    ++fieldsPerMessage[row.message];
    const pb::Descriptor* m = pool->FindMessageTypeByName(row.message);
    ASSERT_NE(m, nullptr);
    const pb::FieldDescriptor* f = m->FindFieldByNumber(row.number);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), row.name);
    EXPECT_EQ(typeName(f), row.type);
    EXPECT_EQ(f->is_repeated(), row.repeated);
    EXPECT_EQ(f->json_name(), row.jsonName);
    EXPECT_EQ(f->real_containing_oneof(), nullptr);
  }
  for (const auto& [name, count] : fieldsPerMessage) {
    EXPECT_EQ(pool->FindMessageTypeByName(name)->field_count(), count) << name;
  }
}

TEST(RecordSchemas, PackagesAndImports) {
  struct Row {
    const pb::FileDescriptor* file;
    std::string package;
  };
  for (const auto& [file, package] : std::vector<Row>{
           {::telemetry::vehicle_data::Payload::descriptor()->file(), "telemetry.vehicle_data"},
           {::telemetry::vehicle_alerts::VehicleAlerts::descriptor()->file(),
            "telemetry.vehicle_alerts"},
           {::telemetry::vehicle_error::VehicleErrors::descriptor()->file(),
            "telemetry.vehicle_error"},
           {::telemetry::vehicle_connectivity::VehicleConnectivity::descriptor()->file(),
            "telemetry.vehicle_connectivity"},
           {::telemetry::vehicle_metrics::VehicleMetrics::descriptor()->file(),
            "telemetry.vehicle_metrics"},
       }) {
    EXPECT_EQ(file->package(), package);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << package;
    ASSERT_EQ(file->dependency_count(), 1) << package;
    EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/timestamp.proto");
  }
}

TEST(RecordSchemas, SmallEnums) {
  expectEnum(::telemetry::vehicle_alerts::Audience_descriptor(),
             {{"Unknown", 0}, {"Customer", 1}, {"Service", 2}, {"ServiceFix", 3}});
  expectEnum(::telemetry::vehicle_connectivity::ConnectivityEvent_descriptor(),
             {{"UNKNOWN", 0}, {"CONNECTED", 1}, {"DISCONNECTED", 2}});
}

TEST(RecordSchemas, TagsAreStringMaps) {
  for (const pb::Descriptor* m : {::telemetry::vehicle_error::VehicleError::descriptor(),
                                  ::telemetry::vehicle_metrics::Metric::descriptor()}) {
    const pb::FieldDescriptor* tags = m->FindFieldByName("tags");
    ASSERT_TRUE(tags->is_map()) << m->full_name();
    const pb::Descriptor* entry = tags->message_type();
    EXPECT_EQ(entry->name(), "TagsEntry");
    EXPECT_TRUE(entry->options().map_entry());
    EXPECT_EQ(entry->map_key()->number(), 1);
    EXPECT_EQ(entry->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(entry->map_value()->number(), 2);
    EXPECT_EQ(entry->map_value()->type(), pb::FieldDescriptor::TYPE_STRING);
  }
}

TEST(RecordSchemas, AudiencesUsePackedEncoding) {
  ::telemetry::vehicle_alerts::VehicleAlert alert;
  EXPECT_EQ(alert.SerializeAsString(), "");
  alert.add_audiences(::telemetry::vehicle_alerts::Customer);
  alert.add_audiences(::telemetry::vehicle_alerts::ServiceFix);
  // One length-delimited field 2 holding both values.
  EXPECT_EQ(alert.SerializeAsString(), std::string("\x12\x02\x01\x03", 4));
}

TEST(RecordSchemas, OpenEnumsKeepUnknownNumbers) {
  ::telemetry::vehicle_data::Datum datum;
  datum.set_key(static_cast<::telemetry::vehicle_data::Field>(400));
  ::telemetry::vehicle_data::Datum back;
  ASSERT_TRUE(back.ParseFromString(datum.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.key()), 400);
  EXPECT_EQ(back.SerializeAsString(), datum.SerializeAsString());

  ::telemetry::vehicle_connectivity::VehicleConnectivity event;
  event.set_status(static_cast<::telemetry::vehicle_connectivity::ConnectivityEvent>(7));
  ::telemetry::vehicle_connectivity::VehicleConnectivity eventBack;
  ASSERT_TRUE(eventBack.ParseFromString(event.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(eventBack.status()), 7);
}

TEST(RecordSchemas, ValueCasesReplaceEachOther) {
  ::telemetry::vehicle_data::Value value;
  EXPECT_EQ(value.SerializeAsString(), "");
  value.set_string_value("x");
  value.set_invalid(true);
  EXPECT_EQ(value.value_case(), ::telemetry::vehicle_data::Value::kInvalid);
  EXPECT_TRUE(value.string_value().empty());
}

}  // namespace
}  // namespace lumatrace::telemetry
