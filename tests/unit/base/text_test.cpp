/*
 * Tests for base's text helpers: quote() escaping, decoding one UTF-8 code point at a position,
 * appending code points, validating UTF-8 and comparing text by case folding. The cases pin exact
 * outputs, most of them at the edges of UTF-8: overlong forms, encoded surrogates, values past the
 * top code point and truncated sequences.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xc2\x80", R"("\u0080")"},           // C1 control
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space
      {"\xc2\xad", R"("\u00ad")"},           // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},       // zero-width space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xef\xbf\xbe", R"("\ufffe")"},          // noncharacter
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},              // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.want;
}

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string_view s;
    std::size_t pos;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"a", 0, 'a', 1},
      {"", 0, base::kReplacementChar, 0},
      {"ab", 2, base::kReplacementChar, 0},
      {"\xc3\xa9", 0, 0xE9, 2},
      {"x\xe2\x82\xac", 1, 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0, 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4},
      {"\xc3", 0, base::kReplacementChar, 1},
      {"\xe2\x82", 0, base::kReplacementChar, 1},
      {"\xe0\x80\x80", 0, base::kReplacementChar, 1},  // overlong
      {"\xed\xbf\xbf", 0, base::kReplacementChar, 1},  // surrogate
      {"\xf4\x90\x80\x80", 0, base::kReplacementChar, 1},
      {"\x80", 0, base::kReplacementChar, 1},
      {"\xc3\x28", 0, base::kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    // At or past the end the result is the replacement character with size 0; any malformed
    // sequence gives the replacement character with size 1, so a caller stepping by size moves one
    // byte at a time.
    base::Rune r = base::decode_rune(c.s, c.pos);
    EXPECT_EQ(r.rune, c.rune) << ::testing::PrintToString(std::string(c.s));
    EXPECT_EQ(r.size, c.size) << ::testing::PrintToString(std::string(c.s));
  }
}

TEST(Utf8, AppendAndValidate) {
  std::string s;
  for (char32_t r : {char32_t{'A'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}})
    base::append_utf8(s, r);
  EXPECT_EQ(s, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_TRUE(base::valid_utf8(s));

  std::string bad;
  // A surrogate and a value past the top code point each append the replacement character rather
  // than their own bytes.
  base::append_utf8(bad, 0xD800);
  base::append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, "\xef\xbf\xbd\xef\xbf\xbd");

  EXPECT_TRUE(base::valid_utf8(""));
  EXPECT_TRUE(base::valid_utf8("plain ascii text longer than eight bytes"));
  // Truncation at the very end and a surrogate at the very start are both caught.
  EXPECT_FALSE(base::valid_utf8("plain ascii text then \xff"));
  EXPECT_FALSE(base::valid_utf8("ends in a truncated \xe2\x82"));
  EXPECT_FALSE(base::valid_utf8("\xed\xa0\x80 surrogate"));
}

}  // namespace

namespace {

TEST(Utf8, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"profile_ids", "Profile_IDs", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // Été
      {"\xce\xa3", "\xcf\x82", true},                    // Σ and final ς
      {"\xd0\x96", "\xd0\xb6", true},                    // Ж ж
      {"\xc4\x80", "\xc4\x81", true},                    // Ā ā
      {"\xc4\xb9", "\xc4\xba", true},                    // Ĺ ĺ
      {"\xe2\x84\xaa", "K", true},                       // Kelvin sign
      {"\xc5\xbf", "S", true},                           // long s
      {"\xc4\xb0", "\xc4\xb1", false},                   // İ and ı are no pair
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},
  };
  // The two sides may differ in byte length, as with the three-byte Kelvin sign and "K"; invalid
  // bytes match only the same bytes, never the replacement character.
  for (const auto& c : cases) EXPECT_EQ(base::equal_fold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
