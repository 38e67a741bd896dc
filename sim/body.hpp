#pragma once
// Reading request bodies and queries: typed members, the waiting members,
// and errors that become 400 answers.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace sim {

// A request body as an object; an absent body is an empty object.
base::Result<base::json::Object> parseBody(const std::string& body);

// A body whose string member `name` (the one find() picks) is most of a
// megabyte of base64: that member is left in `rest` as an empty string and
// its text is kept where it lies in the body, to be decoded from there.
struct SplitBody {
  base::json::Object rest;
  std::string_view raw;    // the string's text between its quotes
  std::string unescaped;   // the string itself, only when the text has escapes
  bool escaped = false;
  std::string_view text() const { return escaped ? std::string_view(unescaped) : raw; }
};
base::Result<SplitBody> parseBodySplit(const std::string& body, std::string_view name);

// Typed members: nothing when absent (or null), an error when of another type.
base::Result<std::optional<std::int64_t>> intMember(const base::json::Object& o, std::string_view name);
base::Result<std::optional<bool>> boolMember(const base::json::Object& o, std::string_view name);
base::Result<std::optional<std::string>> textMember(const base::json::Object& o, std::string_view name);
base::Result<std::optional<std::vector<std::int64_t>>> intsMember(const base::json::Object& o,
                                                                 std::string_view name);
base::Result<std::optional<std::vector<std::string>>> textsMember(const base::json::Object& o,
                                                                 std::string_view name);

// How long a request may wait for its work: "wait": false answers at once,
// "timeout": N waits at most N seconds, neither waits until the work is done
// (within a generous limit).
struct Wait {
  bool wait = true;
  std::chrono::seconds limit{300};
};
base::Result<Wait> waitMembers(const base::json::Object& o);

// Reads members of a body in turn and keeps the first error, so a handler
// reads everything and checks once.
class Fields {
 public:
  explicit Fields(const base::json::Object& o) : o_(o) {}
  std::optional<std::int64_t> num(std::string_view name) { return keep(intMember(o_, name)); }
  std::optional<bool> flag(std::string_view name) { return keep(boolMember(o_, name)); }
  std::optional<std::string> text(std::string_view name) { return keep(textMember(o_, name)); }
  std::optional<std::vector<std::int64_t>> nums(std::string_view name) { return keep(intsMember(o_, name)); }
  std::optional<std::vector<std::string>> texts(std::string_view name) { return keep(textsMember(o_, name)); }
  Wait wait() {
    auto w = waitMembers(o_);
    if (!w && !err_) err_ = w.error();
    return w.value_or(Wait{});
  }
  const std::optional<base::Error>& error() const { return err_; }

 private:
  template <class T>
  std::optional<T> keep(base::Result<std::optional<T>> r) {
    if (r) return *r;
    if (!err_) err_ = r.error();
    return std::nullopt;
  }
  const base::json::Object& o_;
  std::optional<base::Error> err_;
};

// A decimal query parameter; nothing when absent.
base::Result<std::optional<std::int64_t>> intQuery(const std::map<std::string, std::string>& q,
                                                   const std::string& name);

// A decimal ID of a path segment, nothing when it is none.
std::optional<std::int64_t> parseId(std::string_view s);

}  // namespace sim
