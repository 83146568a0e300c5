#include "platform/text.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovrask {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(TrimSpace, UnicodeWhiteSpace) {
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rx\r\n\f\v\t ", "x"},
      {"\xc2\x85"
       "a b"
       "\xc2\x85",
       "a b"},  // U+0085
      {"\xc2\xa0"
       "a"
       "\xc2\xa0",
       "a"},  // U+00A0
      {"\xe3\x80\x80"
       "a"
       "\xe3\x80\x80",
       "a"},  // U+3000
      {"\xe2\x80\x80\xe2\x80\x8a"
       "a"
       "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80",
       "a"},  // U+2000, U+200A, U+2028/9, U+202F, U+205F, U+1680
      {"\xe2\x80\x8b"
       "a"
       "\xe2\x80\x8b",
       "\xe2\x80\x8b"
       "a"
       "\xe2\x80\x8b"},  // U+200B is not space
      {"\xef\xbb\xbf"
       "a",
       "\xef\xbb\xbf"
       "a"},                   // BOM is not space
      {" a \t b ", "a \t b"},  // inner space kept
      // Invalid UTF-8 is not white space: it stops the trimming and is kept.
      {" \xff ", "\xff"},
      {" \xc2 ", "\xc2"},
      {"\xa0 a \x85", "\xa0 a \x85"},  // lone continuation bytes
      {"a\xe3\x80", "a\xe3\x80"},      // truncated U+3000
      {"\x80\xe3\x80\x80", "\x80"},    // U+3000 after a stray byte
      {"\xe3\x80\x80\xe3", "\xe3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << "input " << quote(c.in);
  }
}

TEST(TrimSpace, NeverGrowsAndIsIdempotentOnRandomBytes) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {" ",    "\t", "\xc2", "\x85", "\xa0", "\xe3",
                                  "\x80", "a",  "\xff", "\xe2", "\x8a", "\r"};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = rng() % 10; n > 0; --n) s += alphabet[rng() % std::size(alphabet)];
    std::string_view t = trimSpace(s);
    ASSERT_LE(t.size(), s.size());
    ASSERT_NE(s.find(t), std::string::npos) << quote(s);
    ASSERT_EQ(trimSpace(t), t) << quote(s);
  }
}

TEST(ToLower, AsciiAndUnicode) {
  const Case cases[] = {
      {"", ""},
      {"OPEN", "open"},
      {"Fake-IP_123", "fake-ip_123"},
      {"ПРИВЕТ Мир", "привет мир"},
      {"ΣΑΣ", "σασ"},  // simple mapping, no final sigma
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ǅ", "ǆ"},    // title case letter
      {"Ａ", "ａ"},  // full-width
      {"\xff"
       "AB\xc3",
       "\xff"
       "ab\xc3"},  // invalid UTF-8 kept byte for byte
      {"日本", "日本"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toLower(c.in), c.want) << "input " << quote(c.in);
  }
}

TEST(Quote, GoStyleLiteral) {
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc2", "\"\\xc2\""},
      {"héllo 日本", "\"héllo 日本\""},
      {"\xc2\x85", "\"\\u0085\""},  // C1 control
      {"\xc2\xad", "\"\\u00ad\""},  // soft hyphen
      {"a\xc2\xa0"
       "b",
       "\"a\\u00a0b\""},  // no-break space looks like a space
      {"\xe3\x80\x80", "\"\\u3000\""},
      {"\xe2\x80\x8b\xe2\x80\xae", "\"\\u200b\\u202e\""},  // zero width, bidi override
      {"\xe2\x81\xa6", "\"\\u2066\""},                     // bidi isolate
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xee\x80\x80", "\"\\ue000\""},          // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag
      {"😀", "\"😀\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input bytes " << c.in.size();
  }
}

TEST(Split, KeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split(",", ","), (V{"", ""}));
  EXPECT_EQ(split("a::b", "::"), (V{"a", "b"}));
}

}  // namespace
}  // namespace tovrask
