/*
 * Parses command-line text into flag values: signed decimal integers, non-negative durations and
 * growing lists of integer IDs. Each set method checks the whole text before it changes a field,
 * so a refused value leaves the flag as it was, and str gives the text form, empty when the flag
 * was never set. parseIDs splits comma-separated IDs and reads each with parseDecimal, and
 * joinInts writes a list back in the same comma form.
 */
#include "ostrelctl/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/text.hpp"

namespace ostrelctl {

// Only an optional sign followed by ASCII digits passes. A leading '+' is dropped before
// from_chars, which accepts '-' but not '+'. Example: "+42" gives 42, while "", "-", " 7" and
// "1e3" fail. Values past the long long range also fail, because from_chars reports them as out of
// range.
bool parseDecimal(std::string_view s, long long& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // s is not empty here, because digits was not empty.
  if (s[0] == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

base::Status optInt::set(std::string_view text) {
  long long n;
  if (!parseDecimal(text, n)) return base::fail(base::Error("want an integer"));
  v = n;
  set_ = true;
  return {};
}

base::Status optDuration::set(std::string_view text) {
  static const base::Error kWant("want a duration such as 90m, 24h or 7d");
  std::chrono::nanoseconds parsed;
  if (!text.empty() && text.back() == 'd') {
    std::string num(text.substr(0, text.size() - 1));
    // A decimal floating-point number, as strtod reads it, but nothing else (no hex, inf or nan).
    if (num.empty() || num.find_first_not_of("0123456789.eE+-") != std::string::npos)
      return base::fail(kWant);
    double days;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), days);
    if (ec != std::errc() || end != num.data() + num.size()) return base::fail(kWant);
    double ns = days * 86400e9;
    // Example: "1.5d" gives 1.5 × 86400e9 = 1.296e14 ns. NaN and negative products fail the !(ns
    // >= 0) test, and products at or above the bound are refused, so only values below it reach
    // the cast.
    if (!(ns >= 0) || ns >= 9.2233720368547758e18) return base::fail(kWant);
    parsed = std::chrono::nanoseconds(static_cast<long long>(ns));
  } else {
    // Text without a trailing d goes to base::parse_duration, and a negative result is refused
    // here.
    auto p = base::parse_duration(text);
    if (!p || p->count() < 0) return base::fail(kWant);
    parsed = *p;
  }
  d = parsed;
  set_ = true;
  return {};
}

std::string optDuration::str() const { return set_ ? base::format_duration(d) : ""; }

// Each use appends, so a repeated flag accumulates IDs. A bad piece fails before anything is
// appended.
base::Status idList::set(std::string_view text) {
  auto parsed = parseIDs({std::string(text)});
  TRY(parsed);
  ids.insert(ids.end(), parsed->begin(), parsed->end());
  return {};
}

std::string idList::str() const { return joinInts(ids); }

// Each text is split at every comma and each piece is trimmed of ASCII whitespace, so " 1, 2 ,3"
// gives 1, 2, 3. An empty piece, as in "1,,2", a trailing comma or an empty text, fails, and the
// message quotes the piece untrimmed.
base::Result<std::vector<long long>> parseIDs(const std::vector<std::string>& texts) {
  std::vector<long long> out;
  for (const auto& text : texts) {
    std::string_view rest = text;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      std::string_view trimmed = piece;
      auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
      while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
      while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
      long long id;
      if (!parseDecimal(trimmed, id)) return base::fail(base::Error(fmt::format("not an ID: {}", base::quote(piece))));
      out.push_back(id);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Example: {1, 2, 3} gives "1,2,3", and an empty list gives an empty string.
std::string joinInts(const std::vector<long long>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); i++) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

}  // namespace ostrelctl
