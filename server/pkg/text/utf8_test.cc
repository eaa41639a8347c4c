#include "server/pkg/text/utf8.h"

#include <gtest/gtest.h>

namespace trelvin::text {
namespace {

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string in;
    char32_t value;
    size_t size;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC2\xA0", 0xA0, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kInvalidRune, 1},              // lone continuation byte
      {"\xC0\xAF", kInvalidRune, 1},          // overlong "/"
      {"\xE0\x80\xAF", kInvalidRune, 1},      // overlong "/"
      {"\xED\xA0\x80", kInvalidRune, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", kInvalidRune, 1},  // above U+10FFFF
      {"\xE2\x80", kInvalidRune, 1},          // truncated
      {"\xE2(a", kInvalidRune, 1},            // bad continuation
      {"\xFF", kInvalidRune, 1},
  };
  for (const Case& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_FALSE(ValidUTF8("ok\xED\xA0\x80"));
  EXPECT_FALSE(ValidUTF8("\xC3"));
}

TEST(Utf8Test, Printable) {
  struct Case {
    char32_t r;
    bool printable;
  };
  const Case cases[] = {
      {U' ', true},       // space (Zs, the one printable separator)
      {U'a', true},       // Ll
      {U'~', true},       // Sm
      {U'\\', true},      // Po
      {0x00, false},      // C0 control
      {U'\t', false},     // C0 control
      {0x7F, false},      // DEL
      {0x85, false},      // C1 control
      {0x9F, false},      // C1 control
      {0xA0, false},      // no-break space (Zs)
      {0xA1, true},       // inverted exclamation mark (Po)
      {0xAD, false},      // soft hyphen (Cf)
      {0xE9, true},       // Ll
      {0x0301, true},     // combining acute accent (Mn)
      {0x0660, true},     // Arabic-Indic digit zero (Nd)
      {0x2028, false},    // line separator (Zl)
      {0x2029, false},    // paragraph separator (Zp)
      {0x200B, false},    // zero width space (Cf)
      {0x3000, false},    // ideographic space (Zs)
      {0x1680, false},    // Ogham space mark (Zs)
      {0xE000, false},    // private use (Co)
      {0xFFFD, true},     // replacement character (So)
      {0xFFFE, false},    // noncharacter (Cn)
      {0x0378, false},    // unassigned (Cn)
      {0x1F600, true},    // emoji (So)
      {0x10FFFD, false},  // private use (Co)
      {0xE0001, false},   // language tag (Cf)
      {0x20000, true},    // CJK ideograph (Lo)
      {0xD800, false},    // surrogate (Cs)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrintable(c.r), c.printable) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(Utf8Test, AppendEscaped) {
  struct Case {
    std::string in;
    char quote;
    std::string out;
  };
  const Case cases[] = {
      {"plain text = ok", '"', "plain text = ok"},
      {"say \"hi\"", '"', "say \\\"hi\\\""},
      {"it's", '\'', "it\\'s"},
      {"it's \"x\"", '"', "it's \\\"x\\\""},
      {"a\\b", '"', "a\\\\b"},
      {"\a\b\f\n\r\t\v", '"', "\\a\\b\\f\\n\\r\\t\\v"},
      {std::string("\0\x1b\x7f", 3), '"', "\\x00\\x1b\\x7f"},
      {"\xC2\x85", '"', "\\u0085"},  // C1 control
      {"a\xC2\xA0"
       "b",
       '"', "a\\u00a0b"},                        // no-break space
      {"\xE2\x80\xA8", '"', "\\u2028"},          // line separator
      {"\xF3\xA0\x80\x81", '"', "\\U000e0001"},  // language tag (Cf)
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", '"', "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"bad\xFF\xC3", '"', "bad\\xff\\xc3"},
      {"\xED\xA0\x80", '"', "\\xed\\xa0\\x80"},  // encoded surrogate
  };
  for (const Case& c : cases) {
    std::string got;
    AppendEscaped(&got, c.in, c.quote);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(EscapedSize(c.in, c.quote), c.out.size()) << c.in;
  }
}

}  // namespace
}  // namespace trelvin::text
