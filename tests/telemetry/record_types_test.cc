// The one table of record types: a type's name, its schema and the handler
// a decoded payload reaches must agree, and anything else is unknown.
#include "telemetry/record_types.h"

#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lumatrace::telemetry {
namespace {

// Which handler a payload reached, by the kind it was handed as.
RecordKind reached(const google::protobuf::Message* message) {
  // Every handler returns a fixed kind of its own and does not ask KindOf(), so comparing the two
  // really checks the dispatch against the table. A null pointer must end in the UnknownPayload
  // handler too.
  return VisitPayload(
      message,
      Overloaded{
          [](const ::telemetry::vehicle_data::Payload&) { return RecordKind::vehicleData; },
          [](const ::telemetry::vehicle_alerts::VehicleAlerts&) { return RecordKind::alerts; },
          [](const ::telemetry::vehicle_error::VehicleErrors&) { return RecordKind::errors; },
          [](const ::telemetry::vehicle_connectivity::VehicleConnectivity&) {
            return RecordKind::connectivity;
          },
          [](UnknownPayload) { return RecordKind::unknown; }});
}

TEST(RecordTypes, NameSchemaAndHandlerOfEveryTypeAgree) {
  std::set<std::string_view> names;
  std::set<const google::protobuf::Descriptor*> schemas;
  for (const auto& row : kRecordTypes) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_NE(row.kind, RecordKind::unknown);
    // insert() reports false in second when the value is already in the set, which is how a
    // repeated row shows up.
    EXPECT_TRUE(names.insert(row.name).second) << "a name given twice";
    EXPECT_TRUE(schemas.insert(row.schema()).second) << "a schema given twice";
    EXPECT_EQ(KindOfType(row.name), row.kind);
    // The prototype is the default instance of the generated class and belongs to the factory, so
    // it must not be deleted.
    const google::protobuf::Message* payload =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(row.schema());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(KindOf(payload), row.kind);
    EXPECT_EQ(reached(payload), row.kind);
  }
  // The loop only sees rows that exist; this comparison catches a row that was removed or added.
  EXPECT_EQ(names, (std::set<std::string_view>{"V", "alerts", "errors", "connectivity"}));
}

TEST(RecordTypes, AnythingElseIsUnknown) {
  // Names match exactly: case, a missing letter and a trailing space all count.
  for (std::string_view name : {"", "v", "Alerts", "alert", "other", "V "}) {
    EXPECT_EQ(KindOfType(name), RecordKind::unknown) << name;
  }
  // A genuine generated message whose schema is not in the table, as opposed to no message at all.
  google::protobuf::Timestamp other;
  EXPECT_EQ(KindOf(&other), RecordKind::unknown);
  EXPECT_EQ(reached(&other), RecordKind::unknown);
  EXPECT_EQ(KindOf(nullptr), RecordKind::unknown);
  EXPECT_EQ(reached(nullptr), RecordKind::unknown);
}

}  // namespace
}  // namespace lumatrace::telemetry
