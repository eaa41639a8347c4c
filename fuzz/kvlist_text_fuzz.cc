// The one-line rendering of pairs over any KeyValueList decoded from the
// input, under a cap taken from the input's first two bytes: one line of
// printable text, never longer than the cap.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "server/internal/service/kvlist_text.h"

using trelvin::proto::common::v1::KeyValueList;

// Most inputs hold strings that are not UTF-8, which the parser refuses
// with a log line each: silence it.
[[maybe_unused]] static const auto kQuietProtobuf = google::protobuf::SetLogHandler(nullptr);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t cap = 64 + ((size_t{data[0]} << 8 | data[1]) % 8192);
  KeyValueList list;
  if (!list.ParseFromArray(data + 2, static_cast<int>(size - 2))) return 0;
  std::string line = trelvin::service::RenderKeyValueList(&list, cap);
  if (line.size() > cap) {
    std::fprintf(stderr, "%zu bytes over a cap of %zu\n", line.size(), cap);
    std::abort();
  }
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) {
      std::fprintf(stderr, "control byte %u in: %s\n", c, line.c_str());
      std::abort();
    }
  }
  return 0;
}
