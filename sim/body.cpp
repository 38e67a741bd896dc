/*
 * Turns request bodies and query strings into typed values, or into errors whose text names the
 * member and the type it wanted. parseBody and parseBodySplit produce the member object. The
 * member readers each read one member through present() and wrongType(), treating absent and null
 * alike. waitMembers combines two readers with range rules. parseId and intQuery read decimal text
 * from paths and queries.
 */
#include "sim/body.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/json_members.hpp"

namespace sim {

using base::json::Object;
using base::json::Value;

// An empty body and a JSON null both give an empty object, so handlers cannot tell them apart. Any
// other non-object, such as an array, is an error.
base::Result<Object> parseBody(const std::string& body) {
  if (body.empty()) return Object{};
  auto v = base::json::parse(body);
  if (!v) return base::fail(base::errorf("malformed body: {}", v.error()));
  if (v->is_null()) return Object{};
  if (!v->as_object()) return base::fail(base::Error("malformed body: want a JSON object"));
  return std::move(*v->as_object());
}

base::Result<SplitBody> parseBodySplit(const std::string& body, std::string_view name) {
  if (body.empty()) return SplitBody{};
  // When splitting fails, the whole body is parsed normally. That either yields the error message
  // or, for a valid object, a SplitBody with empty raw text.
  auto split = base::json::split_string_member(body, name);
  if (!split) {
    // No object, or a member that does not parse: the usual reading says why.
    auto whole = parseBody(body);
    TRY(whole);
    return SplitBody{std::move(*whole), {}, {}, false};
  }
  // An absent member leaves raw empty, so text() gives an empty view. raw points into `body`,
  // which must outlive the result.
  SplitBody out{std::move(split->rest), split->raw.value_or(""), {}, false};
  // Only text containing a backslash is decoded: quoting it and parsing it as a JSON string undoes
  // escapes such as \n, and the copy goes to unescaped. Text without escapes is used in place.
  if (out.raw.find('\\') != std::string_view::npos) {
    auto v = base::json::parse("\"" + std::string(out.raw) + "\"");
    if (!v || !v->as_string()) return base::fail(base::Error("malformed body: bad string"));
    out.unescaped = *v->as_string();
    out.escaped = true;
  }
  return out;
}

namespace {
const Value* present(const Object& o, std::string_view name) {
  const Value* v = o.find(name);
  // Because null counts as absent here, every typed reader returns nothing for a null member.
  return v && !v->is_null() ? v : nullptr;
}
base::Error wrongType(std::string_view name, std::string_view want) {
  return base::Error(fmt::format("\"{}\" must be {}", name, want));
}
}  // namespace

base::Result<std::optional<std::int64_t>> intMember(const Object& o, std::string_view name) {
  const Value* v = present(o, name);
  if (!v) return std::optional<std::int64_t>{};
  // Whatever as_int64 rejects, including a string of digits, is a type error.
  if (auto n = v->as_int64()) return n;
  return base::fail(wrongType(name, "a whole number"));
}

base::Result<std::optional<bool>> boolMember(const Object& o, std::string_view name) {
  const Value* v = present(o, name);
  if (!v) return std::optional<bool>{};
  if (auto b = v->as_bool()) return b;
  return base::fail(wrongType(name, "true or false"));
}

base::Result<std::optional<std::string>> textMember(const Object& o, std::string_view name) {
  const Value* v = present(o, name);
  if (!v) return std::optional<std::string>{};
  if (auto* s = v->as_string()) return std::optional<std::string>(*s);
  return base::fail(wrongType(name, "a text"));
}

base::Result<std::optional<std::vector<std::int64_t>>> intsMember(const Object& o, std::string_view name) {
  const Value* v = present(o, name);
  if (!v) return std::optional<std::vector<std::int64_t>>{};
  std::vector<std::int64_t> out;
  // One element of another type fails the whole list, so [1, "2"] is an error rather than [1].
  if (!v->as_array()) return base::fail(wrongType(name, "a list of whole numbers"));
  for (const auto& item : *v->as_array()) {
    auto n = item.as_int64();
    if (!n) return base::fail(wrongType(name, "a list of whole numbers"));
    out.push_back(*n);
  }
  return std::optional(std::move(out));
}

base::Result<std::optional<std::vector<std::string>>> textsMember(const Object& o, std::string_view name) {
  const Value* v = present(o, name);
  if (!v) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> out;
  if (!v->as_array()) return base::fail(wrongType(name, "a list of texts"));
  for (const auto& item : *v->as_array()) {
    if (!item.as_string()) return base::fail(wrongType(name, "a list of texts"));
    out.push_back(*item.as_string());
  }
  return std::optional(std::move(out));
}

base::Result<Wait> waitMembers(const Object& o) {
  Wait w;
  auto wait = boolMember(o, "wait");
  TRY(wait);
  auto timeout = intMember(o, "timeout");
  TRY(timeout);
  // Members left out keep the Wait defaults: waiting on, with a 300-second limit.
  if (*wait) w.wait = **wait;
  if (*timeout) {
    if (**timeout < 0) return base::fail(base::Error("\"timeout\" must not be negative"));
    // Timeouts above 300 are cut to 300, so 900 gives 300 seconds; 0 is accepted.
    w.limit = std::chrono::seconds(std::min<std::int64_t>(**timeout, 300));
  }
  return w;
}

std::optional<std::int64_t> parseId(std::string_view s) {
  // Eighteen digits always fit an int64, so parsing cannot overflow. "12a" fails because the whole
  // text must be consumed, and "-5" parses but is refused as negative.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

base::Result<std::optional<std::int64_t>> intQuery(const std::map<std::string, std::string>& q,
                                                   const std::string& name) {
  auto it = q.find(name);
  // An empty value counts as absent, so "?limit=" acts as if limit were missing. Negative numbers
  // pass here, unlike in parseId.
  if (it == q.end() || it->second.empty()) return std::optional<std::int64_t>{};
  std::int64_t n = 0;
  const auto& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size())
    return base::fail(base::Error(fmt::format("query \"{}\" must be a whole number", name)));
  return std::optional(n);
}

}  // namespace sim
