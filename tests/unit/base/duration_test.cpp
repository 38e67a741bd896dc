/*
 * Checks format_duration and parse_duration on int64 nanosecond counts, including both ends of the
 * int64 range, and checks that formatting and then parsing gives back the same count. Parse errors
 * are compared by their full text, which quotes the input and, for unit errors, the unit.
 */
#include "base/duration.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;
constexpr std::int64_t kUs = 1'000, kMs = 1'000'000, kS = 1'000'000'000, kM = 60 * kS, kH = 60 * kM;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Below a minute, one unit prints with trailing zeros trimmed. From a minute up, hours and minutes
// are whole and the seconds carry the fraction: 2h3m4.5s is 7384.5 s. kMin formats with a
// magnitude one above kMax.
TEST(Duration, Format) {
  struct Case {
    std::int64_t ns;
    std::string_view want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {kUs, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {300 * kMs, "300ms"},
      {kMs + 1, "1.000001ms"},
      {5 * kS, "5s"},
      {1500 * kMs, "1.5s"},
      {kM, "1m0s"},
      {-kM, "-1m0s"},
      {90 * kM, "1h30m0s"},
      {2 * kH + 3 * kM + 4500 * kMs, "2h3m4.5s"},
      {100 * kH + 1, "100h0m0.000000001s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::format_duration(nanoseconds(c.ns)), c.want);
}

// "1h1h" shows repeated units add. 0.3333333333333333333h is 1199999999999.99999988 ns, so
// expecting 20m shows the fraction is rounded, not cut off.
TEST(Duration, Parse) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"-1m", -kM},
      {"+2h", 2 * kH},
      {"1h30m", 90 * kM},
      {"1.5s", 1500 * kMs},
      {".5s", 500 * kMs},
      {"1.s", kS},
      {"10ns", 10},
      {"7us", 7 * kUs},
      {"7\xc2\xb5s", 7 * kUs},
      {"7\xce\xbcs", 7 * kUs},
      {"300ms", 300 * kMs},
      {"2h3m4.5s", 2 * kH + 3 * kM + 4500 * kMs},
      {"1h1h", 2 * kH},
      {"0.3333333333333333333h", 20 * kM},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const auto& c : cases) {
    auto d = base::parse_duration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

// The unit is everything after the number, including a space or newline. 3000000h is 1.08e19 ns,
// past the int64 limit of about 9.22e18, so overflow reports an invalid duration rather than a
// unit error.
TEST(Duration, ParseErrors) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"3\xc2\xb5", "time: unknown unit \"\xc2\xb5\" in duration \"3\xc2\xb5\""},
      {"1s\n", R"(time: unknown unit "s\n" in duration "1s\n")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = base::parse_duration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().text(), c.want);
  }
}

// Includes both int64 ends, so the longest strings format_duration makes must parse back exactly.
TEST(Duration, FormatParsesBack) {
  for (std::int64_t ns : {std::int64_t{1}, 1500 * kUs, 61 * kS + 1, 49 * kH + kMs, kMax, kMin})
    EXPECT_EQ(base::parse_duration(base::format_duration(nanoseconds(ns)))->count(), ns);
}

}  // namespace
