#pragma once
// The API proxy's checks of what a browser sends on: the path after
// /api/v1/ and the query string.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace web {

inline constexpr std::string_view kProxyPrefix = "/api/v1/";
inline constexpr std::int64_t kProxyBodyLimit = 1 << 20;

// Segments of letters, digits and "-._~", none empty, "." or "..": no
// escape, no doubled or trailing "/" can reach the API in another shape.
bool validRest(std::string_view rest);

// A query decoded as HTML forms encode it ("+" is a space); of a key given
// several times the first value counts. None for a ";" in a pair or a
// malformed escape.
std::optional<std::map<std::string, std::string>> parseQuery(std::string_view raw);

}  // namespace web
