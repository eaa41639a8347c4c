/*
 * Checks the stored JSON text of values byte for byte, since that text is data that must not
 * drift. Most tests feed a table of built messages through ExpectCases, which converts each one
 * with AnyValueToJSON and compares the whole string. Doubles have a loop of their own that also
 * parses the text back, and the last test covers input that has to fail, with its exact error
 * message. The tests share no state.
 */
#include "server/internal/service/any_value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/internal/service/value_builders_test.h"

namespace trelvin::service {
namespace {

using namespace builders;  // NOLINT: the builders read as a small language

// One message and the exact text it must convert to; json also labels the case when the conversion
// fails.
struct Case {
  AnyValue in;
  std::string json;
};

// The ASSERT leaves this helper at the first failed conversion, because *got may not be read
// without a value. A mere mismatch is recorded and the remaining cases still run.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto got = AnyValueToJSON(c.in);
    ASSERT_TRUE(got.ok()) << got.status() << " for " << c.json;
    EXPECT_EQ(*got, c.json);
  }
}

// Zero values must differ from nothing set, hence the empty string, false and 0 beside None(). The
// byte cases cover each padding length: 1 byte gives two '=', 2 give one, 3 give none. The bytes
// fb ff split into the 6-bit groups 62, 63 and 60, so "+/8=" pins the standard alphabet rather
// than the URL one.
TEST(AnyValueJSONTest, Scalars) {
  ExpectCases({
      {None(), "{}"},
      {Str("s"), R"({"stringValue":"s"})"},
      {Str(""), R"({"stringValue":""})"},
      {Bool(true), R"({"boolValue":true})"},
      {Bool(false), R"({"boolValue":false})"},
      {Int(5), R"({"intValue":"5"})"},
      {Int(0), R"({"intValue":"0"})"},
      {Int(-42), R"({"intValue":"-42"})"},
      {Int(std::numeric_limits<int64_t>::max()), R"({"intValue":"9223372036854775807"})"},
      {Int(std::numeric_limits<int64_t>::min()), R"({"intValue":"-9223372036854775808"})"},
      {Bytes(std::string("\x00\x01\x02", 3)), R"({"bytesValue":"AAEC"})"},
      {Bytes(""), R"({"bytesValue":""})"},
      {Bytes("a"), R"({"bytesValue":"YQ=="})"},
      {Bytes("ab"), R"({"bytesValue":"YWI="})"},
      {Bytes("abc"), R"({"bytesValue":"YWJj"})"},
      {Bytes("\xfb\xff"), R"({"bytesValue":"+/8="})"},
  });
}

TEST(AnyValueJSONTest, Doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  struct D {
    double d;
    std::string text;
  };
  // The text holds what follows "doubleValue":, so NaN and the infinities carry the quotes the
  // encoder adds. The nextafter entries sit one step below 1e-6 and 1e21 and pin the side on which
  // the notation switches: 1e-6 itself is plain, its lower neighbour has an exponent.
  const D cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {3.0, "3"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},   // just below 1e-6
      {std::nextafter(1e21, 0.0), "999999999999999900000"},  // just below 1e21
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "\"NaN\""},
      {inf, "\"Infinity\""},
      {-inf, "\"-Infinity\""},
  };
  for (const D& c : cases) {
    auto got = AnyValueToJSON(Dbl(c.d));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "{\"doubleValue\":" + c.text + "}") << c.text;
    // Every finite text reads back to the same double.
    if (std::isfinite(c.d)) {
      double back = std::strtod(c.text.c_str(), nullptr);
      // The sign is compared separately because -0.0 == 0.0, so the equality check alone would
      // accept a lost minus.
      EXPECT_EQ(std::signbit(back), std::signbit(c.d)) << c.text;
      EXPECT_EQ(back, c.d) << c.text;
    }
  }
}

// The raw strings expect a literal backslash sequence in the output. The string with a NUL is
// built with an explicit length, or it would end at its first byte. Slash, U+2028 and the C1
// control U+0085 must pass through unescaped, and keys follow the same escaping as values.
TEST(AnyValueJSONTest, StringEscaping) {
  ExpectCases({
      {Str("a\"b\\c"), R"({"stringValue":"a\"b\\c"})"},
      {Str("\b\f\n\r\t"), R"({"stringValue":"\b\f\n\r\t"})"},
      {Str(std::string("\x00\x01\x1f\x7f", 4)), R"({"stringValue":"\u0000\u0001\u001f\u007f"})"},
      {Str("/</script>"), R"({"stringValue":"/</script>"})"},
      {Str("caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA8 \xF0\x9F\x98\x80"),
       "{\"stringValue\":\"caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA8 \xF0\x9F\x98\x80\"}"},
      {Str("\xC2\x85"), "{\"stringValue\":\"\xC2\x85\"}"},  // C1 controls are written as UTF-8
      {List({{"k\"\n", Int(1)}}),
       R"({"kvlistValue":{"values":[{"key":"k\"\n","value":{"intValue":"1"}}]}})"},
  });
}

// A pair without a value drops the member, while a pair holding an unset value writes {}.
// Duplicate keys both stay, in their order.
TEST(AnyValueJSONTest, ArraysAndLists) {
  ExpectCases({
      {Arr({}), R"({"arrayValue":{}})"},
      {Arr({Int(1), Str("a")}),
       R"({"arrayValue":{"values":[{"intValue":"1"},{"stringValue":"a"}]}})"},
      {Arr({None(), Arr({})}), R"({"arrayValue":{"values":[{},{"arrayValue":{}}]}})"},
      {List({}), R"({"kvlistValue":{}})"},
      {List({{"x", Bool(false)}}),
       R"({"kvlistValue":{"values":[{"key":"x","value":{"boolValue":false}}]}})"},
      {List({{"", Bool(true)}}), R"({"kvlistValue":{"values":[{"value":{"boolValue":true}}]}})"},
      {List({{"x", std::nullopt}}), R"({"kvlistValue":{"values":[{"key":"x"}]}})"},
      {List({{"x", None()}}), R"({"kvlistValue":{"values":[{"key":"x","value":{}}]}})"},
      {List({{"", std::nullopt}}), R"({"kvlistValue":{"values":[{}]}})"},
      {List({{"a", Int(1)}, {"a", Int(2)}}),
       R"({"kvlistValue":{"values":[{"key":"a","value":{"intValue":"1"}},{"key":"a","value":{"intValue":"2"}}]}})"},
      {Arr({List({{"in", Arr({Dbl(0.5), Bytes(std::string(1, '\0'))})}})}),
       R"({"arrayValue":{"values":[{"kvlistValue":{"values":[{"key":"in","value":{"arrayValue":{"values":[{"doubleValue":0.5},{"bytesValue":"AA=="}]}}}]}}]}})"},
  });
}

TEST(AnyValueJSONTest, Refusals) {
  auto badString = AnyValueToJSON(Str("ok\xFF"));
  EXPECT_FALSE(badString.ok());
  EXPECT_EQ(badString.status().message(), "invalid UTF-8 in stringValue");
  // ED A0 80 has the bit pattern of a three-byte character but encodes the surrogate U+D800, which
  // UTF-8 forbids.
  auto badKey = AnyValueToJSON(List({{"\xED\xA0\x80", Int(1)}}));
  EXPECT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.status().message(), "invalid UTF-8 in key");

  // Nesting: kMaxJSONDepth levels are fine, one more is refused.
  auto nest = [](int levels) {
    AnyValue v = Int(1);
    // The innermost integer counts as a level, so the loop starts at 1: nest(1) is the bare
    // integer and nest(100) wraps it in 99 arrays.
    for (int i = 1; i < levels; ++i) {
      AnyValue outer;
      *outer.mutable_array_value()->add_values() = std::move(v);
      v = std::move(outer);
    }
    return v;
  };
  EXPECT_TRUE(AnyValueToJSON(nest(kMaxJSONDepth)).ok());
  auto deep = AnyValueToJSON(nest(kMaxJSONDepth + 1));
  EXPECT_FALSE(deep.ok());
  EXPECT_EQ(deep.status().message(), "value nested deeper than 100 levels");
}

}  // namespace
}  // namespace trelvin::service
