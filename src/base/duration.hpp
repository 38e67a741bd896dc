#pragma once
// Durations in the compact text form of the system's messages and flags:
// "1h2m3.5s", "300ms", "1µs", "0s".

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Hours, minutes and seconds with the fraction's trailing zeros dropped
// ("1m0s", "2h3m4.5s"); under one second the largest of ms, µs and ns that
// keeps the number at least 1 ("300ms", "1.5µs"); zero is "0s".
std::string format_duration(std::chrono::nanoseconds d);

// A sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h), with an optional sign in front; "0" alone
// needs no unit. Errors: `time: invalid duration "x"`, `time: missing unit
// in duration "1"`, `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> parse_duration(std::string_view s);

}  // namespace base
