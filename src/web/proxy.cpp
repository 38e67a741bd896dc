// The API proxy: /api/v1/... is sent on to Ostrel's /v1/... with the same
// method, query and JSON body, and Ostrel's answer comes back unchanged.

#include "web/proxy.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"
#include "web/body.hpp"
#include "web/http/target.hpp"
#include "web/server.hpp"

namespace web {

namespace {

bool restChar(char c) {
  // Only unreserved URI characters, so '%' is refused and no segment can arrive encoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

bool validRest(std::string_view rest) {
  if (rest.empty()) return false;
  for (;;) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    // Refuses empty segments as well as "." and "..", so "a//b", "a/" and "../x" fail while "a/b"
    // passes.
    if (seg.empty() || seg == "." || seg == ".." || !std::all_of(seg.begin(), seg.end(), restChar))
      return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::map<std::string, std::string>> parseQuery(std::string_view raw) {
  std::map<std::string, std::string> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Skips empty pairs such as those from "a=1&&b=2" or a trailing '&'.
    if (pair.empty()) continue;
    // A semicolon anywhere refuses the whole query.
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    auto eq = pair.find('=');
    auto key = http::decode_form(pair.substr(0, eq));
    // A key without '=' gets an empty value.
    auto value = http::decode_form(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    // try_emplace keeps the first value of a repeated key: "a=1&a=2" gives a=1.
    out.try_emplace(std::move(*key), std::move(*value));
  }
  return out;
}

asio::awaitable<void> Server::handleProxy(http::Request& req, http::Response& resp,
                                          std::shared_ptr<session>) {
  auto m = req.method();
  if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE") {
    resp.headers().set("Allow", "GET, POST, PUT, DELETE");
    co_return co_await writeError(resp, 405, "method_not_allowed", "Use GET, POST, PUT or DELETE");
  }
  auto path = req.raw_path();
  if (!path.starts_with(kProxyPrefix) || !validRest(path.substr(kProxyPrefix.size())))
    co_return co_await writeError(resp, 400, "bad_request", "Invalid path");
  auto query = parseQuery(req.raw_query());
  if (!query) co_return co_await writeError(resp, 400, "bad_request", "Invalid query string");
  bool get = m == "GET";
  // "timeout" is removed from GET queries before they are forwarded.
  if (get) query->erase("timeout");
  std::optional<std::string> body;
  if (!get) {
    auto read = co_await readBody(req, resp, kProxyBodyLimit);
    if (!read) co_return;
    auto trimmed = base::trim_space(*read);
    // An empty or all-whitespace body sends no body; any other must be valid JSON and is forwarded
    // trimmed.
    if (!trimmed.empty() && !base::json::valid(trimmed))
      co_return co_await writeError(resp, 400, "bad_request", "The body is not valid JSON");
    if (!trimmed.empty()) body.emplace(trimmed);
  }
  const auto& ctx = req.context();
  auto slots = co_await gates_.acquire(ctx, !get);
  if (!slots) co_return;  // the browser has gone
  // Arguments named, not temporaries in the co_await: g++ 12 may destroy
  // such temporaries twice.
  std::string method(m);
  std::string api_path = "/v1/" + std::string(path.substr(kProxyPrefix.size()));
  // Starts as canceled so that the result holds a value before either branch assigns it.
  base::Result<ostrel::Response> answer = base::fail(base::kCanceled);
  // GETs go out on the connection held in the slots; other methods go through Send with the body.
  if (get)
    answer = co_await ostrel_->sendOn(ctx, slots->conn, std::move(method), std::move(api_path),
                                      std::move(*query));
  else
    answer = co_await ostrel_->Send(ctx, std::move(method), std::move(api_path), std::move(*query),
                                    std::move(body));
  // Slots are released as soon as the answer arrives, before the response is written.
  slots->release();
  if (!answer) {
    if (ctx.done()) co_return;  // nobody to tell
    auto failure = ostrel_->classify(answer.error());
    co_return co_await writeOstrelError(resp, failure);
  }
  std::string_view out = answer->Body;
  // An empty answer body becomes "{}", so the browser always gets JSON with Ostrel's status.
  if (out.empty()) out = "{}";
  co_await writeJSON(resp, answer->Status, out);
}

}  // namespace web
