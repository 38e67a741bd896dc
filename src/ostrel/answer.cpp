/*
 * Supplies the non-template readers behind the answer templates. The ReadMember overloads turn one
 * found member into an integer, text, bool or object, and fail with a Go-style unmarshal message
 * when the JSON type does not match. Text read through from_json leaves the output untouched on
 * null. IDPath and WaitSeconds build the path and the wait parameter for requests.
 */
#include "ostrel/answer.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel {

// The value is not inspected, so every non-object gets the same message.
base::Status NotAnObject(const base::json::Value&) {
  return base::fail(base::Error("json: cannot unmarshal a non-object into an answer object"));
}

base::Status ReadMember(const base::json::Value& v, std::int64_t& out) {
  auto n = v.as_int64();
  if (!n) return base::fail(base::Error("json: cannot unmarshal a non-integer into an int"));
  out = *n;
  return {};
}

// Null succeeds without writing, so a null item in a list read by the vector ReadMember keeps its
// value-initialised empty string.
base::Status from_json(const base::json::Value& v, std::string& out) {
  if (v.is_null()) return {};
  const auto* s = v.as_string();
  if (!s) return base::fail(base::Error("json: cannot unmarshal a non-string into a text"));
  out = *s;
  return {};
}

base::Status ReadMember(const base::json::Value& v, std::string& out) {
  return from_json(v, out);
}

base::Status ReadMember(const base::json::Value& v, bool& out) {
  auto b = v.as_bool();
  if (!b) return base::fail(base::Error("json: cannot unmarshal a non-bool into a bool"));
  out = *b;
  return {};
}

base::Status ReadMember(const base::json::Value& v, base::json::Object& out) {
  const auto* o = v.as_object();
  if (!o) return base::fail(base::Error("json: cannot unmarshal a non-object into a map"));
  out = *o;
  return {};
}

std::string IDPath(std::string_view prefix, std::int64_t id) {
  return fmt::format("{}{}", prefix, id);
}

// duration_cast truncates toward zero. For example, 1.9 s gives 1, 0.9 s gives 0 and so nullopt,
// and 10 min gives 600, which is capped to 300.
std::optional<std::int64_t> WaitSeconds(std::chrono::nanoseconds wait) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (secs < 1) return std::nullopt;
  return std::min<std::int64_t>(secs, 300);
}

}  // namespace ostrel
