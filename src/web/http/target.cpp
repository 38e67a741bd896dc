/*
 * Splits a request target into its percent-decoded path, the path as received and its raw query,
 * and decodes escapes in paths and form text.
 */
#include "web/http/target.hpp"

namespace web::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_scheme(std::string_view t) {
  return t.starts_with("http://") || t.starts_with("https://");
}

// "%41" becomes "A"; "+" turns into a space only outside escapes, so "%2B" stays "+".
std::optional<std::string> decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(plus_is_space && c == '+' ? ' ' : c);
      continue;
    }
    // Fewer than two characters after "%", as in a trailing "%2", makes the text malformed.
    if (text.size() - i < 3) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_path(std::string_view path) { return decode(path, false); }

std::optional<std::string> decode_form(std::string_view text) { return decode(text, true); }

std::optional<Target> parse_target(std::string_view target) {
  if (target == "*") return Target{"*", "*", ""};
  if (starts_with_scheme(target)) {
    std::size_t host = target.find("//") + 2;
    std::size_t slash = target.find_first_of("/?", host);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return std::nullopt;
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  // The query is cut off before decoding, so an escaped "%3F" stays inside the path.
  std::size_t q = target.find('?');
  auto path = decode_path(target.substr(0, q));
  if (!path) return std::nullopt;
  Target t;
  t.path = std::move(*path);
  t.raw_path.assign(target.substr(0, q));
  if (q != std::string_view::npos) t.raw_query.assign(target.substr(q + 1));
  return t;
}

}  // namespace web::http
