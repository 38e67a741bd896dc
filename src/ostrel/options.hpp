#pragma once
// Per-call options of the waiting operations, and `waiting`, which turns
// them into the "wait"/"timeout" members of a request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "ostrel/call.hpp"

namespace ostrel {

struct options {
  bool noWait = false;
  bool restart = false;
  std::optional<std::int64_t> maxAge;  // whole seconds
  bool onlyMissing = false;
};

// Changes an options record; the options of one call apply in order.
using Option = std::function<void(options&)>;
using Options = std::vector<Option>;

// The server answers at once: "wait": false, and no wait budget.
Option NoWait();
// Connecting a profile that already runs restarts it.
Option Restart();
// Lowest-latency connect: results older than this are measured again.
Option MaxAge(std::chrono::nanoseconds age);
// Geo update: only the files that are not there yet.
Option OnlyMissing();

options Apply(const Options& opts);

// A body written as a map: members in sorted order of their names.
std::string EncodeBody(const base::json::Object& body);

// The call of a waiting operation: "wait": false with NoWait (and a budget
// of 0), else "timeout" from the context's deadline when it has one. The
// body is sent only when it has a member.
call waiting(const base::Context& ctx, std::string method, std::string path,
             base::json::Object body, std::chrono::seconds wait, const options& o);

}  // namespace ostrel
