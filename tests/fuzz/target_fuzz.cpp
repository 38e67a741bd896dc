// Request targets as a browser may send them: the HTTP layer splits them
// into path and query, then the API proxy checks the path after /api/v1/
// and decodes the query. What the checks let through must be what they
// promise: a path without escapes or dot segments, a query whose values
// survive being encoded again.

#include <map>
#include <string>

#include "fuzz_support.hpp"
#include "web/http/target.hpp"
#include "web/proxy.hpp"

namespace {

using fuzz::check;

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void checkRest(std::string_view rest) {
  if (!web::validRest(rest)) return;
  check(!rest.empty() && rest.front() != '/' && rest.back() != '/', "edge slash accepted");
  std::size_t start = 0;
  for (;;) {
    auto slash = rest.find('/', start);
    auto seg = rest.substr(start, slash - start);
    check(!seg.empty() && seg != "." && seg != "..", "empty or dot segment accepted");
    for (char c : seg) check(unreserved(c), "escape, NUL or other byte accepted in a path");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

void checkQuery(std::string_view raw) {
  auto query = web::parseQuery(raw);
  if (!query) return;
  check(raw.find(';') == std::string_view::npos, "query with ';' accepted");
  std::string again;
  for (const auto& [key, value] : *query) {
    if (!again.empty()) again += '&';
    again += percentEncode(key) + "=" + percentEncode(value);
  }
  auto reparsed = web::parseQuery(again);
  check(reparsed && *reparsed == *query, "decoded query does not survive encoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkRest(in);
  checkQuery(in);
  auto target = web::http::parse_target(in);
  if (!target) return 0;
  check(target->raw_path == "*" || target->raw_path.starts_with('/'), "path without leading /");
  check(target->raw_path.find('?') == std::string::npos, "query left in the path");
  auto decoded = web::http::decode_path(target->raw_path);
  check(decoded && *decoded == target->path, "path is not the decoded raw path");
  check(in.ends_with(target->raw_query), "query is not the target's tail");
  // The proxy's own view of the same request.
  std::string_view raw_path = target->raw_path;
  if (raw_path.starts_with(web::kProxyPrefix)) checkRest(raw_path.substr(web::kProxyPrefix.size()));
  checkQuery(target->raw_query);
  return 0;
}
