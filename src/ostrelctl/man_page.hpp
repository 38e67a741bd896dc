#pragma once
// The manual pages: hand-written roff with placeholders that are filled from
// the command table and the flag definitions that --help prints, so that the
// page cannot drift from the program.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrelctl {

// Fills every @NAME@ placeholder of `page`: VERSION, KEY_SOURCES,
// GLOBAL_FLAGS, COMMANDS and ENVIRONMENT (the variables that flag texts name
// and the page does not describe by hand). An unknown placeholder is an error.
base::Result<std::string> manPage(std::string_view page);

// Text as roff prose: backslashes and minus signs escaped, and no line that
// begins with a control character.
std::string roff(std::string_view text);

}  // namespace ostrelctl
