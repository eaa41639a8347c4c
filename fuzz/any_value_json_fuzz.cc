// The JSON form of values over any AnyValue message decoded from the input.
// The text must be JSON the protocol-buffer library reads back into the
// same value. Doubles compare as numbers, NaN equal to NaN: that reader
// turns "-0" into +0, though "-0" is the shortest form of -0.0 and the one
// a plain strtod reads back exactly.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "server/internal/service/any_value_json.h"

using trelvin::proto::common::v1::AnyValue;

// Most inputs hold strings that are not UTF-8, which the parser refuses
// with a log line each: silence it.
[[maybe_unused]] static const auto kQuietProtobuf = google::protobuf::SetLogHandler(nullptr);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AnyValue v;
  if (!v.ParseFromArray(data, static_cast<int>(size))) return 0;
  v.DiscardUnknownFields();  // the JSON form has no place for them
  auto json = trelvin::service::AnyValueToJSON(v);
  if (!json.ok()) return 0;  // nesting past the limit
  AnyValue back;
  auto s = google::protobuf::util::JsonStringToMessage(*json, &back);
  if (!s.ok()) {
    std::fprintf(stderr, "unreadable JSON: %s\n%s\n", s.ToString().c_str(), json->c_str());
    std::abort();
  }
  google::protobuf::util::DefaultFieldComparator numbers;
  numbers.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer same;
  same.set_field_comparator(&numbers);
  if (!same.Compare(v, back)) {
    auto again = trelvin::service::AnyValueToJSON(back);
    std::fprintf(stderr, "another value on the way back:\n%s\n%s\n", json->c_str(),
                 again.ok() ? again->c_str() : "(error)");
    std::abort();
  }
  return 0;
}
