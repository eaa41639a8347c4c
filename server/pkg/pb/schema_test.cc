/*
 * Pins the parts of the protobuf schema that other readers and writers of the data depend on. The
 * descriptor tests look up files, messages, the service and enums by full name in the pool that
 * Pool returns, and compare them with literal tables; Fields flattens a message into strings for
 * that purpose. The remaining checks serialise generated messages and compare the bytes or parse
 * them back. A deliberate schema change therefore needs the matching table changed too.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "common/v1/common.pb.h"
#include "core/collector/v1/collector_service.grpc.pb.h"
#include "record/v1/record.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Naming one message from each of the three .proto files is enough, because the other messages,
// enums and the service of a file sit in the same object file. Lookups by name should go through
// here, or they may find nothing.
const google::protobuf::DescriptorPool* Pool() {
  // Static libraries: a generated file is in the pool only when something
  // pulls its object file into the link.
  (void)trelvin::proto::common::v1::AnyValue::descriptor();
  (void)trelvin::proto::core::collector::v1::CollectorUploadRequest::descriptor();
  (void)trelvin::proto::record::v1::Record::descriptor();
  return google::protobuf::DescriptorPool::generated_pool();
}

// "number name json presence" for every field of a message, in order.
std::vector<std::string> Fields(const std::string& message) {
  const Descriptor* d = Pool()->FindMessageTypeByName(message);
  EXPECT_NE(d, nullptr) << message;
  std::vector<std::string> out;
  // EXPECT_NE records the failure but does not stop, and the fatal ASSERT macros cannot be used in
  // a function that returns a value, so null is handled here before d is used.
  if (d == nullptr) return out;
  for (int i = 0; i < d->field_count(); ++i) {
    // field(i) follows the order of declaration, not of numbers, so merely reordering fields in
    // the .proto file changes the list.
    const FieldDescriptor* f = d->field(i);
    std::string presence = f->has_presence() ? " explicit" : "";
    // A proto3 optional field sits in a synthetic oneof of its own, which real_containing_oneof
    // ignores. Such a field shows as "explicit" alone, and only members of a declared oneof get
    // "explicit oneof".
    if (f->real_containing_oneof() != nullptr) presence += " oneof";
    out.push_back(std::to_string(f->number()) + " " + f->name() + " " + f->json_name() + presence);
  }
  return out;
}

TEST(SchemaTest, FilesAndPackages) {
  struct Case {
    std::string file, package;
    std::vector<std::string> deps;
  };
  const Case cases[] = {
      {"common/v1/common.proto", "trelvin.proto.common.v1", {}},
      {"core/collector/v1/collector_service.proto",
       "trelvin.proto.core.collector.v1",
       {"common/v1/common.proto"}},
      {"record/v1/record.proto",
       "trelvin.proto.record.v1",
       {"google/protobuf/any.proto", "google/protobuf/struct.proto"}},
  };
  for (const Case& c : cases) {
    const auto* f = Pool()->FindFileByName(c.file);
    // Fatal, since the checks after it dereference f.
    ASSERT_NE(f, nullptr) << c.file;
    EXPECT_EQ(f->package(), c.package);
    EXPECT_EQ(f->options().go_package(), "core/pkg/pb");
    std::vector<std::string> deps;
    // Dependencies are listed in import order, so the order within deps matters as well.
    for (int i = 0; i < f->dependency_count(); ++i) deps.push_back(f->dependency(i)->name());
    EXPECT_EQ(deps, c.deps) << c.file;
  }
  const auto* svc = Pool()->FindServiceByName("trelvin.proto.core.collector.v1.Collector");
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(svc->method_count(), 1);
  EXPECT_EQ(svc->method(0)->name(), "Upload");
  EXPECT_EQ(svc->method(0)->input_type()->full_name(),
            "trelvin.proto.core.collector.v1.CollectorUploadRequest");
  EXPECT_EQ(svc->method(0)->output_type()->full_name(),
            "trelvin.proto.core.collector.v1.CollectorUploadResponse");
  // Neither side streams: one request gets one response.
  EXPECT_FALSE(svc->method(0)->client_streaming() || svc->method(0)->server_streaming());
}

TEST(SchemaTest, FieldsNumbersJSONNamesAndPresence) {
  using V = std::vector<std::string>;
  // For example, "3 int_value intValue explicit oneof" is field number 3, its name in the .proto
  // file, its JSON name, and its presence.
  EXPECT_EQ(
      Fields("trelvin.proto.common.v1.AnyValue"),
      (V{"1 string_value stringValue explicit oneof", "2 bool_value boolValue explicit oneof",
         "3 int_value intValue explicit oneof", "4 double_value doubleValue explicit oneof",
         "5 array_value arrayValue explicit oneof", "6 kvlist_value kvlistValue explicit oneof",
         "7 bytes_value bytesValue explicit oneof"}));
  // Repeated fields have no presence, so nothing follows the JSON name.
  EXPECT_EQ(Fields("trelvin.proto.common.v1.ArrayValue"), (V{"1 values values"}));
  EXPECT_EQ(Fields("trelvin.proto.common.v1.KeyValueList"), (V{"1 values values"}));
  EXPECT_EQ(Fields("trelvin.proto.common.v1.KeyValue"), (V{"1 key key", "2 value value explicit"}));
  EXPECT_EQ(Fields("trelvin.proto.core.collector.v1.CollectorUploadRequest"),
            (V{"1 data data explicit"}));
  EXPECT_EQ(Fields("trelvin.proto.core.collector.v1.CollectorUploadResponse"),
            (V{"1 success success", "2 message message"}));
  EXPECT_EQ(Fields("trelvin.proto.record.v1.Record"),
            (V{"1 message_type messageType", "2 payload payload explicit"}));
  EXPECT_EQ(Fields("trelvin.proto.record.v1.SetupRecord"),
            (V{"1 name name", "2 workspace workspace", "3 visibility visibility",
               "4 experiment_name experimentName", "5 experiment_description experimentDescription",
               "6 experiment_tags experimentTags", "7 start_time startTime"}));
  // Numbering starts at 2 here; number 1 is undeclared, and the last test feeds it as an unknown
  // field.
  EXPECT_EQ(Fields("trelvin.proto.record.v1.TeardownRecord"),
            (V{"2 error_message errorMessage", "3 end_time endTime"}));
  EXPECT_EQ(Fields("trelvin.proto.record.v1.RuntimeRecord"),
            (V{"1 conda_filename condaFilename explicit", "2 pip_filename pipFilename explicit",
               "3 config_filename configFilename explicit",
               "4 metadata_filename metadataFilename explicit"}));
  EXPECT_EQ(Fields("trelvin.proto.record.v1.Range"),
            (V{"1 minval minval explicit", "2 maxval maxval explicit"}));
  // Only fields 5 and 10 track presence; for the others an unset field and a default value look
  // the same to a reader.
  EXPECT_EQ(Fields("trelvin.proto.record.v1.ColumnRecord"),
            (V{"1 column_key columnKey", "2 column_name columnName", "3 column_class columnClass",
               "4 column_type columnType", "5 column_error columnError explicit",
               "6 section_name sectionName", "7 section_type sectionType", "8 chart_name chartName",
               "9 chart_index chartIndex", "10 chart_y_range chartYRange explicit",
               "11 metric_name metricName", "12 metric_color metricColor"}));
  EXPECT_EQ(Fields("trelvin.proto.record.v1.MediaRecord"),
            (V{"1 index index", "2 epoch epoch", "3 create_time createTime", "4 key key",
               "5 key_encoded keyEncoded", "6 kid kid", "7 data data", "8 more more"}));
  EXPECT_EQ(Fields("trelvin.proto.record.v1.ScalarRecord"),
            (V{"1 index index", "2 epoch epoch", "3 create_time createTime", "4 key key",
               "5 data data"}));
  EXPECT_EQ(Fields("trelvin.proto.record.v1.LogRecord"),
            (V{"1 epoch epoch", "2 level level", "3 message message"}));
  // Fields does not show packing, which changes the wire form of a repeated number: one
  // length-delimited block instead of a tag before each element.
  EXPECT_TRUE(
      trelvin::proto::record::v1::ScalarRecord::descriptor()->FindFieldByName("data")->is_packed());
}

TEST(SchemaTest, EnumsKeepTheirNumbers) {
  namespace r = trelvin::proto::record::v1;
  struct Case {
    std::string enumName;
    std::vector<std::pair<std::string, int>> values;
  };
  // The numbers are what the binary form carries. Some have gaps, such as COL_CLASS_SYSTEM at 2
  // with no 1, and closing a gap would change the meaning of stored data.
  const Case cases[] = {
      {"trelvin.proto.record.v1.Record.RecordType",
       {{"RECORD_UNKNOWN", 0},
        {"RECORD_SETUP", 1},
        {"RECORD_TEARDOWN", 2},
        {"RECORD_RUNTIME", 3},
        {"RECORD_COLUMN", 4},
        {"RECORD_MEDIA", 5},
        {"RECORD_SCALAR", 6},
        {"RECORD_LOG", 7}}},
      {"trelvin.proto.record.v1.SetupRecord.Visibility",
       {{"VISIBILITY_UNKNOWN", 0}, {"VISIBILITY_PRIVATE", 1}, {"VISIBILITY_PUBLIC", 2}}},
      {"trelvin.proto.record.v1.ColumnRecord.ColumnClass",
       {{"COL_CLASS_CUSTOM", 0}, {"COL_CLASS_SYSTEM", 2}}},
      {"trelvin.proto.record.v1.ColumnRecord.ColumnType",
       {{"COL_UNKNOWN", 0},
        {"COL_FLOAT", 1},
        {"COL_IMAGE", 2},
        {"COL_AUDIO", 3},
        {"COL_TEXT", 4},
        {"COL_OBJECT3D", 5},
        {"COL_MOLECULE", 6},
        {"COL_ECHARTS", 7}}},
      {"trelvin.proto.record.v1.ColumnRecord.SectionType",
       {{"SEC_PUBLIC", 0},
        {"SEC_SYSTEM", 1},
        {"SEC_CUSTOM", 2},
        {"SEC_PINNED", 3},
        {"SEC_HIDDEN", 4}}},
      {"trelvin.proto.record.v1.LogRecord.LogType",
       {{"LOG_INFO", 0}, {"LOG_WARN", 2}, {"LOG_ERROR", 3}}},
  };
  for (const Case& c : cases) {
    const auto* e = Pool()->FindEnumTypeByName(c.enumName);
    ASSERT_NE(e, nullptr) << c.enumName;
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < e->value_count(); ++i)
      got.emplace_back(e->value(i)->name(), e->value(i)->number());
    EXPECT_EQ(got, c.values) << c.enumName;
  }

  // Values that skip numbers survive the binary encoding under them.
  r::LogRecord log;
  log.set_level(r::LogRecord::LOG_WARN);
  r::ColumnRecord col;
  col.set_column_class(r::ColumnRecord::COL_CLASS_SYSTEM);
  r::LogRecord log2;
  ASSERT_TRUE(log2.ParseFromString(log.SerializeAsString()));
  EXPECT_EQ(log2.level(), r::LogRecord::LOG_WARN);
  // 0x10 is the tag of field 2 as a varint (2 << 3 | 0) and 0x02 is LOG_WARN; the unset epoch and
  // message add no bytes.
  EXPECT_EQ(log.SerializeAsString(), std::string("\x10\x02", 2));
  r::ColumnRecord col2;
  ASSERT_TRUE(col2.ParseFromString(col.SerializeAsString()));
  EXPECT_EQ(col2.column_class(), r::ColumnRecord::COL_CLASS_SYSTEM);
}

TEST(SchemaTest, ZeroIntIsDistinctFromNothingSet) {
  trelvin::proto::common::v1::AnyValue zero, none, back;
  zero.set_int_value(0);
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_EQ(back.value_case(), trelvin::proto::common::v1::AnyValue::kIntValue);
  // 0x18 is field 3 as a varint (3 << 3 | 0), followed by the value 0. A set oneof member is
  // written even when it holds its default. The length is passed because the literal contains a
  // zero byte.
  EXPECT_EQ(zero.SerializeAsString(), std::string("\x18\x00", 2));
  // An empty message serialises to no bytes, and ParseFromString clears back first, so the int
  // value from the earlier parse does not linger.
  ASSERT_TRUE(back.ParseFromString(none.SerializeAsString()));
  EXPECT_EQ(back.value_case(), trelvin::proto::common::v1::AnyValue::VALUE_NOT_SET);
}

TEST(SchemaTest, TeardownKeepsAnUnknownFieldOne) {
  // Field 1 (a string "x"), then end_time (3) "t".
  const std::string wire("\x0a\x01x\x1a\x01t", 6);
  // In the bytes above, 0x0a is field 1 with wire type 2 (1 << 3 | 2) and 0x1a is field 3 with the
  // same type (3 << 3 | 2); each is followed by length 1 and one character.
  trelvin::proto::record::v1::TeardownRecord t;
  ASSERT_TRUE(t.ParseFromString(wire));
  EXPECT_EQ(t.end_time(), "t");
  // The parser keeps fields it does not know and writes them out again. Searching for the three
  // bytes leaves open where among the known fields they land.
  EXPECT_EQ(t.SerializeAsString().find(std::string("\x0a\x01x", 3)) != std::string::npos, true);
}

}  // namespace
