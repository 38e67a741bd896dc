// The commands that belong to no group: call and version.

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "ostrelctl/commands.hpp"
#include "ostrelctl/format.hpp"
#include "ostrelctl/show.hpp"

namespace ostrelctl {

// Needs a method and a path, with no upper limit on arguments; every further argument is a
// key=value query parameter. The method is upper-cased, so "get" sends GET, and a path without a
// leading slash gets one, so "v1/x" becomes "/v1/x".
base::Status cmdCall(cli& c, FlagSet& fs, const Args& args) {
  std::string body;
  fs.String("body", &body, "", "the request body, as `JSON`");
  auto pos = c.parse(fs, args, 2, -1);
  TRY(pos);
  std::string method = (*pos)[0];
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::string path = (*pos)[1];
  if (path.empty() || path[0] != '/') path = "/" + path;
  ostrel::Query query;
  for (std::size_t i = 2; i < pos->size(); i++) {
    const std::string& kv = (*pos)[i];
    // Only the first '=' splits, so "a=b=c" gives key a and value "b=c". "=x" and "x" are refused,
    // while "a=" gives an empty value.
    auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0)
      return base::fail(makeUsageError(
          fmt::format("want query parameters as key=value, not {}", base::quote(kv)), c.cmd));
    query[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::optional<std::string> sent;
  // An empty --body sends no body at all. Invalid JSON is refused before any request is made.
  if (!body.empty()) {
    if (!base::json::valid(body)) return base::fail(makeUsageError("--body is not valid JSON", c.cmd));
    sent = body;
  }
  std::string result;
  // The raw response bytes collect in result, and writeJSON prints them once the call succeeds.
  ostrel::RawDest dest(result);
  auto st = withClient(c, [&](ostrel::Client& api, const base::Context& ctx) {
    return api.Call(ctx, method, path, query, sent, &dest);
  });
  if (!st) return st;
  return writeJSON(*c.stdout_, result);
}

// Takes no positional arguments.
base::Status cmdVersion(cli& c, FlagSet& fs, const Args& args) {
  TRY(c.parse(fs, args, 0, 0));
  return c.stdout_->write(fmt::format("ostrelctl {}\n", versionString()));
}

}  // namespace ostrelctl
