#pragma once
// Answers that hold one member around the value an operation returns, such
// as {"groups": [...]} or {"cleared": 3}.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "ostrel/api.hpp"
#include "ostrel/types.hpp"

namespace ostrel {

template <class T>
struct member {
  std::string_view name;
  T value{};
};

// Text items of lists such as "parts".
base::Status from_json(const base::json::Value& v, std::string& out);

base::Status readMember(const base::json::Value& v, std::int64_t& out);
base::Status readMember(const base::json::Value& v, std::string& out);
base::Status readMember(const base::json::Value& v, bool& out);
base::Status readMember(const base::json::Value& v, base::json::Object& out);

template <class T>
base::Status readMember(const base::json::Value& v, std::vector<T>& out) {
  const auto* a = v.as_array();
  if (!a) return base::fail(base::Error("json: cannot unmarshal a non-list into a list"));
  std::vector<T> items(a->size());
  for (std::size_t i = 0; i < a->size(); i++)
    if (auto st = from_json((*a)[i], items[i]); !st) return st;
  out = std::move(items);
  return {};
}

base::Status notAnObject(const base::json::Value& v);

template <class T>
base::Status from_json(const base::json::Value& v, member<T>& m) {
  if (v.is_null()) return {};
  const auto* o = v.as_object();
  if (!o) return notAnObject(v);
  const auto* found = o->find(m.name);
  if (!found || found->is_null()) return {};
  return readMember(*found, m.value);
}

// One request whose answer holds the result in the member `name`.
template <class T>
Result<T> memberOf(Requester& r, const base::Context& ctx, const call& c, std::string_view name) {
  member<T> m{name};
  RecordDest<member<T>> dest(m);
  if (auto st = r.do_(ctx, c, &dest); !st) return base::fail(st.error());
  return std::move(m.value);
}

inline call get(std::string path) {
  return call{"GET", std::move(path), {}, std::nullopt, std::chrono::seconds(0)};
}

// "/v1/tests/" and 7 make "/v1/tests/7".
std::string idPath(std::string_view prefix, std::int64_t id);

// The server's wait for events and logs in whole seconds, at most 300;
// nothing below a second.
std::optional<std::int64_t> waitSeconds(std::chrono::nanoseconds wait);

}  // namespace ostrel
