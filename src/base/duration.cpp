/*
 * Converts durations to and from text. format_duration fills a fixed buffer backwards, from its
 * end, with put, put_int and put_fraction, each moving the write pointer left. parse_duration
 * reads the input as pairs of number and unit, using leading_int and leading_fraction for the
 * number. It looks each unit up in kUnits and sums nanoseconds in an unsigned total bounded by
 * kLimit, 2^63. That bound lets the most negative int64 value parse, while positive totals must
 * stay below it.
 */
#include "base/duration.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace base {

namespace {

// Writes v / 10^prec's fraction (".12", trailing zeros dropped, nothing for
// zero) in front of `w` and returns the integer part.
std::uint64_t put_fraction(char*& w, std::uint64_t v, int prec) {
  // With v = 1'500'000 and prec = 6, the zeros below the first nonzero digit are skipped, ".5" is
  // written, and 1 is returned, so the result reads "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return v;
}

void put_int(char*& w, std::uint64_t v) {
  // A do-while, so that zero still writes "0".
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

void put(char*& w, std::string_view s) {
  w -= s.size();
  s.copy(w, s.size());
}

constexpr std::uint64_t kSecond = 1'000'000'000;
// 2^63 is the magnitude of the smallest int64, the largest total either sign can need.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // The longest output, "-2562047h47m16.854775808s", is 25 bytes.
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Negating in unsigned arithmetic also handles the smallest int64, whose magnitude has no
  // positive int64.
  if (n < 0) u = 0 - u;
  if (u == 0) return "0s";
  if (u < kSecond) {
    int prec = 0;
    if (u < 1'000) {
      put(w, "ns");
    } else if (u < 1'000'000) {
      put(w, "\xc2\xb5s");
      prec = 3;
    } else {
      put(w, "ms");
      prec = 6;
    }
    // For 1'500 ns, prec 3 yields "1.5" ahead of the unit.
    put_int(w, put_fraction(w, u, prec));
  } else {
    put(w, "s");
    u = put_fraction(w, u, 9);
    put_int(w, u % 60);
    u /= 60;
    if (u > 0) {
      put(w, "m");
      put_int(w, u % 60);
      u /= 60;
      if (u > 0) {
        put(w, "h");
        put_int(w, u);
      }
    }
  }
  if (n < 0) put(w, "-");
  return std::string(w, end);
}

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // micro sign
    {"\xce\xbcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", kSecond},
    {"m", 60 * kSecond},
    {"h", 3600 * kSecond},
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Leading digits; false on overflow.
bool leading_int(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    // Checked before the multiply and again after the add, so x can reach exactly 2^63 but never
    // more.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading digits of a fraction; precision beyond 63 bits is dropped.
void leading_fraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  bool overflow = false;
  // Digits past the kept precision are still consumed, so the unit scan starts after them. scale
  // grows only with kept digits: ".25" gives f = 25 and scale = 100.
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<std::chrono::nanoseconds> parse_duration(std::string_view orig) {
  auto invalid = [&] { return fail(Error("time: invalid duration " + quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already stripped, so "-0" and "+0" are accepted too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !is_digit(s[0])) return invalid();
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    std::size_t before = s.size();
    if (!leading_int(s, v)) return invalid();
    bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leading_fraction(s, f, scale);
      post = s.size() != before;
    }
    // Rejects "." and ".s", while "1.s" and ".5s" pass.
    if (!pre && !post) return invalid();

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !is_digit(s[i])) ++i;
    if (i == 0) return fail(Error("time: missing unit in duration " + quote(orig)));
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (u.name == name) unit = &u;
    if (!unit)
      return fail(Error("time: unknown unit " + quote(name) + " in duration " + quote(orig)));

    // Checked before the multiply, so the product stays within 2^63.
    if (v > kLimit / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      // A double is exact enough here: a fraction of an hour is at most
      // 3.6e12 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit->ns) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A total of exactly 2^63 becomes the smallest int64 here; only the positive branch rejects it.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace base
