/*
 * Builds per-call options as closures that fill an options record, and turns a waiting operation's
 * options into its request: "wait" false or a "timeout" member, with the body encoded under sorted
 * member names.
 */
#include "ostrel/options.hpp"

#include <algorithm>

#include "ostrel/client.hpp"

namespace ostrel {

Option NoWait() {
  return [](options& o) { o.noWait = true; };
}

Option Restart() {
  return [](options& o) { o.restart = true; };
}

Option MaxAge(std::chrono::nanoseconds age) {
  // Sub-second parts are truncated and negative ages clamp to 0, so 1.9 s gives 1 and -3 s gives
  // 0.
  auto secs = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count(), 0);
  return [secs](options& o) { o.maxAge = secs; };
}

Option OnlyMissing() {
  return [](options& o) { o.onlyMissing = true; };
}

options Apply(const Options& opts) {
  options o;
  for (const auto& opt : opts)
    if (opt) opt(o);
  return o;
}

std::string EncodeBody(const base::json::Object& body) {
  return base::json::write_sorted_keys(base::json::Value(body));
}

call waiting(const base::Context& ctx, std::string method, std::string path,
             base::json::Object body, std::chrono::seconds wait, const options& o) {
  if (o.noWait) {
    body.set("wait", false);
    wait = std::chrono::seconds(0);
  } else if (auto secs = timeoutFor(ctx)) {
    body.set("timeout", *secs);
  }
  call c{std::move(method), std::move(path), {}, std::nullopt, wait};
  if (!body.empty()) c.body = EncodeBody(body);
  return c;
}

}  // namespace ostrel
