/*
 * Checks the one-line rendering of key/value lists, first its exact text and then its behaviour at
 * the cap. The capped tests compare against an uncapped rendering or against lengths worked out
 * from the input, so they check the reported count and the cut position as well as the size.
 */
#include "server/internal/service/kvlist_text.h"

#include <gtest/gtest.h>

#include "server/internal/service/value_builders_test.h"
#include "server/pkg/text/utf8.h"

namespace trelvin::service {
namespace {

using namespace builders;  // NOLINT: the builders read as a small language

// Far above any rendering here, so nothing is cut.
constexpr size_t kNoCap = size_t{1} << 40;

TEST(KeyValueListTextTest, Renderings) {
  struct Case {
    KeyValueList in;
    std::string text;
  };
  const Case cases[] = {
      {Pairs({}), "{}"},
      {Pairs({{"name", Str("run-1")},
              {"step", Int(42)},
              {"loss", Dbl(0.25)},
              {"ok", Bool(true)},
              {"tags", Arr({Str("a"), Str("b")})},
              {"blob", Bytes(std::string("\x00\x01\x02", 3))},
              {"cfg", List({{"lr", Dbl(0.001)}})},
              {"none", None()},
              {"absent", std::nullopt}}),
       "{name: 'run-1', step: 42, loss: 0.25, ok: true, tags: ['a', 'b'], blob: base64:AAEC, "
       "cfg: {lr: 0.001}, none: null, absent: null}"},
      {Pairs({{"", Int(1)}, {"a b", Int(2)}, {"k:v", Int(3)}, {"caf\xC3\xA9", Int(4)}}),
       "{'': 1, 'a b': 2, 'k:v': 3, caf\xC3\xA9: 4}"},
      {Pairs({{"s", Str("it's \"x\"\n\\")}}), "{s: 'it\\'s \"x\"\\n\\\\'}"},
      {Pairs({{"s", Str("nb\xC2\xA0sp\xFF")}}), "{s: 'nb\\u00a0sp\\xff'}"},
      {Pairs({{"d", Dbl(1e21)}, {"n", Dbl(-0.0)}, {"e", Arr({})}, {"l", List({})}}),
       "{d: 1e+21, n: -0, e: [], l: {}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderKeyValueList(&c.in), c.text);
  EXPECT_EQ(RenderKeyValueList(nullptr), "{}");
}

TEST(KeyValueListTextTest, CappedWithCountOfBytesLeftOut) {
  // The full rendering has 14019 bytes: 10000 for the string, 4000 for the Base64 of 3000 bytes
  // and 19 around them. The cap falls inside the string, so the bytes value is counted without
  // being encoded, and the marker shows whether that count agrees with the real text.
  const KeyValueList big =
      Pairs({{"a", Str(std::string(10000, 'x'))}, {"b", Bytes(std::string(3000, '\1'))}});
  const std::string full = RenderKeyValueList(&big, kNoCap);
  ASSERT_GT(full.size(), kUploadRenderLimit);

  const std::string got = RenderKeyValueList(&big);
  ASSERT_LE(got.size(), kUploadRenderLimit);
  const size_t marker = got.rfind(" ...[");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(got.substr(0, marker), full.substr(0, marker));
  EXPECT_EQ(got.substr(marker),
            " ...[" + std::to_string(full.size() - marker) + " bytes left out]");
  // The marker fills the cap exactly when nothing stands in the way.
  EXPECT_EQ(got.size(), kUploadRenderLimit);
}

TEST(KeyValueListTextTest, CapBoundaries) {
  // A rendering of exactly the cap is kept whole; one byte more is cut.
  for (size_t extra : {0, 1}) {
    const std::string prefix = "{s: '";
    // The prefix takes 5 bytes and the closing quote and brace 2, so 193 letters give exactly 200
    // bytes and 194 give 201.
    const std::string s(200 - prefix.size() - 2 + extra, 'y');
    const KeyValueList l = Pairs({{"s", Str(s)}});
    const std::string got = RenderKeyValueList(&l, 200);
    if (extra == 0) {
      EXPECT_EQ(got, prefix + s + "'}");
    } else {
      EXPECT_LE(got.size(), 200u);
      EXPECT_NE(got.find(" bytes left out]"), std::string::npos) << got;
    }
  }
}

TEST(KeyValueListTextTest, NeverCutsACharacter) {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += "\xC3\xA9";
  // Each é takes two bytes and the first starts at offset 5, so neighbouring caps put the cut on
  // and inside a character. Cap 100 keeps 75 bytes, a boundary; cap 101 would keep 76 and has to
  // step back to 75.
  for (size_t cap : {100, 101, 102, 103, 4096}) {
    const KeyValueList l = Pairs({{"k", Str(s)}});
    const std::string got = RenderKeyValueList(&l, cap);
    EXPECT_LE(got.size(), cap);
    EXPECT_TRUE(text::ValidUTF8(got)) << cap;
  }
}

}  // namespace
}  // namespace trelvin::service
