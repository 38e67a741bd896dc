/*
 * Bounds and compiles the name patterns of profile selections. checkName refuses a name longer
 * than kMaxNameField bytes, and namePattern applies that same check before compiling a
 * case-insensitive ECMAScript regex, turning a compile error into a failure that quotes the text.
 */
#include "sim/name_pattern.hpp"

#include <fmt/format.h>

namespace sim {

base::Status checkName(std::string_view field, std::string_view name) {
  // The limit counts bytes, not characters, and a name of exactly kMaxNameField bytes passes.
  if (name.size() <= kMaxNameField) return {};
  return base::fail(
      base::Error(fmt::format("\"{}\" is longer than {} bytes", field, kMaxNameField)));
}

base::Result<std::regex> namePattern(const std::string& text) {
  TRY(checkName("name", text));
  try {
    return std::regex(text, std::regex::icase | std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    return base::fail(
        base::Error(fmt::format("\"name\" is no valid regular expression: {}", text)));
  }
}

}  // namespace sim
