#pragma once
// A text in double quotes with backslash escapes, as the gateway's messages
// show names and values.

#include <string>
#include <string_view>

namespace web {

std::string quote(std::string_view text);

}  // namespace web
