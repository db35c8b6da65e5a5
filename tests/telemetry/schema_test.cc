// The record schemas the server is built with are the .proto files of
// protos/ as they stand: protoc reads the files at test time, and every
// message, field (number, type, label, JSON name, oneof), enum value and
// option it finds must be what the generated code describes. A schema edited
// without its generated code following, in either direction, fails here.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"
#include "protos/vehicle_metric.pb.h"
#include "support/process.h"

namespace lumatrace::telemetry {
namespace {

namespace pb = google::protobuf;
using namespace std::chrono_literals;

// The .proto files of the repository, by the names the build gives them
// (relative to protos/).
std::vector<std::string> protoFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(LUMATRACE_SOURCE_DIR) / "protos")) {
    if (entry.path().extension() == ".proto") {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What protoc makes of the files, imports included, so that a pool can be
// built from it.
pb::FileDescriptorSet readByProtoc(const std::vector<std::string>& files) {
  testing::TempDir dir;
  const auto out = dir / "schemas.pb";
  std::vector<std::string> argv = {LUMATRACE_PROTOC,
                                   "--proto_path=" + LUMATRACE_SOURCE_DIR + "/protos",
                                   "--include_imports", "--descriptor_set_out=" + out.string()};
  argv.insert(argv.end(), files.begin(), files.end());
  testing::Process protoc(argv, {}, dir / "protoc.out", dir / "protoc.err");
  const auto status = protoc.WaitExit(60s);
  pb::FileDescriptorSet set;
  EXPECT_EQ(status, 0) << testing::ReadFile(dir / "protoc.err");
  if (status == 0) {
    EXPECT_TRUE(set.ParseFromString(testing::ReadFile(out)));
  }
  return set;
}

pb::FileDescriptorProto described(const pb::FileDescriptor* file) {
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  return proto;
}

TEST(RecordSchemas, GeneratedDescriptorsAreTheProtoFiles) {
  const std::vector<std::string> files = protoFiles();
  ASSERT_FALSE(files.empty());
  const pb::FileDescriptorSet set = readByProtoc(files);
  ASSERT_FALSE(HasFailure());

  pb::DescriptorPool fromFiles;
  for (const auto& file : set.file()) {
    ASSERT_NE(fromFiles.BuildFile(file), nullptr) << file.name();
  }
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    const pb::FileDescriptor* expected = fromFiles.FindFileByName(name);
    ASSERT_NE(expected, nullptr);
    const pb::FileDescriptor* generated =
        pb::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(generated, nullptr) << "no generated code is linked for it";

    pb::util::MessageDifferencer differ;
    std::string differences;
    differ.ReportDifferencesToString(&differences);
    EXPECT_TRUE(differ.Compare(described(generated), described(expected))) << differences;
  }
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
