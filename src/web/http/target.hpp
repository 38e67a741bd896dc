#pragma once
// The request target: its path, percent-decoded and as received, and its
// raw query.

#include <optional>
#include <string>
#include <string_view>

namespace web::http {

struct Target {
  std::string path;
  std::string raw_path;  // as received, escapes kept
  std::string raw_query;
};

// Accepts origin form ("/a%20b?x=1"), absolute form ("http://host/a") and
// "*"; none for anything else or for a malformed escape.
std::optional<Target> parse_target(std::string_view target);

// Decodes percent-escapes; none for a malformed one.
std::optional<std::string> decode_path(std::string_view path);
// As decode_path, and "+" is a space, as HTML forms encode queries.
std::optional<std::string> decode_form(std::string_view text);

}  // namespace web::http
