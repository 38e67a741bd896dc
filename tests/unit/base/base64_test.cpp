#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using base::base64::Alphabet;
using base::base64::decode;
using base::base64::encode;

TEST(Base64, Rfc4648VectorsBothWays) {
  struct Case {
    std::string_view plain, padded, unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain, Alphabet::Standard, true), c.padded);
    EXPECT_EQ(encode(c.plain, Alphabet::Url, false), c.unpadded);
    EXPECT_EQ(decode(c.padded, Alphabet::Standard, true), c.plain) << c.padded;
    EXPECT_EQ(decode(c.unpadded, Alphabet::Url, false), c.plain) << c.unpadded;
  }
}

TEST(Base64, AlphabetsDifferOnlyInTwoDigits) {
  std::string_view raw = "\xfb\xff\xbf";
  EXPECT_EQ(encode(raw, Alphabet::Standard, true), "+/+/");
  EXPECT_EQ(encode(raw, Alphabet::Url, true), "-_-_");
  EXPECT_EQ(decode("-_-_", Alphabet::Url, false), raw);
  EXPECT_FALSE(decode("-_-_", Alphabet::Standard, false));
  EXPECT_FALSE(decode("+/+/", Alphabet::Url, false));
}

TEST(Base64, StrictDecodingRefuses) {
  struct Case {
    std::string_view text;
    Alphabet alphabet;
    bool padded;
  } cases[] = {
      {"Zg", Alphabet::Standard, true},            // padding missing
      {"Zg=", Alphabet::Standard, true},           // padding short
      {"Zg===", Alphabet::Standard, true},         // padding long
      {"Zm9v====", Alphabet::Standard, true},      // a whole group of padding
      {"Z===", Alphabet::Standard, true},          // one character cannot hold a byte
      {"Zg=a", Alphabet::Standard, true},          // padding inside
      {"Zg==Zg==", Alphabet::Standard, true},      // padding in the middle
      {"Zg==", Alphabet::Url, false},              // padding in unpadded mode
      {"Z", Alphabet::Url, false},                 // impossible length
      {"Zm9vY", Alphabet::Url, false},             // impossible length
      {"Zh", Alphabet::Url, false},                // unused low bits set
      {"Zm9", Alphabet::Url, false},               // unused low bits set
      {"Zh==", Alphabet::Standard, true},          // unused low bits set, padded
      {"Zm9v\n", Alphabet::Url, false},            // white space
      {"Zm 9v", Alphabet::Url, false},             // white space
      {"Zm9v\r\nZm9v", Alphabet::Standard, true},  // line breaks
      {"Zm9*", Alphabet::Url, false},              // outside the alphabet
      {std::string_view("Zm\0v", 4), Alphabet::Url, false},
      {"Zm9\xc3", Alphabet::Url, false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode(c.text, c.alphabet, c.padded))
        << "accepted " << ::testing::PrintToString(std::string(c.text));
    std::vector<std::uint8_t> buf(base::base64::max_decoded_size(c.text.size()));
    EXPECT_FALSE(decode(c.text, c.alphabet, c.padded, buf))
        << "accepted into a buffer " << ::testing::PrintToString(std::string(c.text));
  }
}

// Into a buffer: the exact count comes back, nothing is written past it, and
// a buffer too small for the text is refused instead of overrun.
TEST(Base64, DecodesIntoABuffer) {
  struct Case {
    std::string_view text, plain;
  } cases[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmE=", "fooba"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buf(base::base64::max_decoded_size(c.text.size()) + 4, 0xee);
    auto n = decode(c.text, Alphabet::Standard, true, std::span(buf).first(buf.size() - 4));
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), c.plain);
    EXPECT_TRUE(std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(*n), buf.end(), [](auto b) { return b == 0xee; }));
    if (!c.plain.empty()) {
      std::vector<std::uint8_t> small(c.plain.size() - 1);
      EXPECT_FALSE(decode(c.text, Alphabet::Standard, true, small)) << c.text;
    }
  }
}

// Long texts decode a group at a time with whole-word stores: a digit
// outside the alphabet is refused wherever it stands, and the buffer's end
// is never overrun.
TEST(Base64, LongTextsCheckEveryDigitAndStayInTheBuffer) {
  std::string data(30, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 37 + 11);
  for (auto alphabet : {Alphabet::Standard, Alphabet::Url}) {
    std::string text = encode(data, alphabet, true);
    char foreign = alphabet == Alphabet::Standard ? '-' : '+';
    for (std::size_t at = 0; at < text.size(); ++at)
      for (char bad : {'*', '=', '\n', '\xc3', foreign}) {
        if (bad == '=' && at + 2 >= text.size()) continue;  // may be valid padding there
        std::string t = text;
        t[at] = bad;
        EXPECT_FALSE(decode(t, alphabet, true)) << "digit " << at << " replaced by " << int(bad);
      }
    std::vector<std::uint8_t> buf(data.size() + 4, 0xee);
    auto n = decode(text, alphabet, true, std::span(buf).first(data.size()));
    ASSERT_EQ(n, data.size());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 30), data);
    EXPECT_TRUE(std::all_of(buf.begin() + 30, buf.end(), [](auto b) { return b == 0xee; }));
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    for (auto alphabet : {Alphabet::Standard, Alphabet::Url})
      for (bool padded : {true, false}) {
        std::string text = encode(data, alphabet, padded);
        ASSERT_EQ(text.size(), base::base64::encoded_size(data.size(), padded)) << i;
        ASSERT_EQ(decode(text, alphabet, padded), data) << i;
      }
    data.push_back(static_cast<char>(i * 7 + 3));
  }
}

// Encoding looks digits up two at a time: every 12-bit value, both halves of
// a group, must come out as the digit-by-digit definition says.
TEST(Base64, EncodesEveryTwelveBitValue) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::uint32_t v = 0; v < 4096; ++v) {
    std::uint32_t group = v << 12 | (4095 - v);
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 8),
                                   static_cast<std::uint8_t>(group)};
    std::string want{kDigits[group >> 18], kDigits[(group >> 12) & 63], kDigits[(group >> 6) & 63], kDigits[group & 63]};
    ASSERT_EQ(encode(std::span(bytes), Alphabet::Url, false), want) << v;
  }
}

}  // namespace
