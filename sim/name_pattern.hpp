#pragma once
// Name patterns of profile selections and the names they are matched
// against. The standard library compiles and matches regular expressions
// by recursion, as deep as the pattern is long and, while matching, as the
// name is long: both are bounded, as Ostrel bounds its fields, so that no
// request can overflow a thread's stack.

#include <cstddef>
#include <regex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace sim {

inline constexpr std::size_t kMaxNameField = 1024;

// The case-insensitive pattern; a 400 error when it is too long or invalid.
base::Result<std::regex> namePattern(const std::string& text);

// Whether a profile name fits, with the message that refuses it if not.
base::Status checkName(std::string_view field, std::string_view name);

}  // namespace sim
