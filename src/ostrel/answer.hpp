#pragma once
// Answers that hold one member around the value an operation returns, such
// as {"groups": [...]} or {"cleared": 3}.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_members.hpp"
#include "ostrel/api.hpp"
#include "ostrel/types.hpp"

namespace ostrel {

template <class T>
struct Member {
  std::string_view Name;
  T Value{};
};

// Text items of lists such as "parts".
base::Status from_json(const base::json::Value& v, std::string& out);

base::Status ReadMember(const base::json::Value& v, std::int64_t& out);
base::Status ReadMember(const base::json::Value& v, std::string& out);
base::Status ReadMember(const base::json::Value& v, bool& out);
base::Status ReadMember(const base::json::Value& v, base::json::Object& out);

template <class T>
base::Status ReadMember(const base::json::Value& v, std::vector<T>& out) {
  const auto* a = v.as_array();
  if (!a) return base::fail(base::Error("json: cannot unmarshal a non-list into a list"));
  std::vector<T> items(a->size());
  for (std::size_t i = 0; i < a->size(); i++)
    if (auto st = from_json((*a)[i], items[i]); !st) return st;
  out = std::move(items);
  return {};
}

base::Status NotAnObject(const base::json::Value& v);

template <class T>
base::Status from_json(const base::json::Value& v, Member<T>& m) {
  if (v.is_null()) return {};
  const auto* o = v.as_object();
  if (!o) return NotAnObject(v);
  const auto* found = o->find(m.Name);
  if (!found || found->is_null()) return {};
  return ReadMember(*found, m.Value);
}

// A list answer such as {"profiles": [...]}, read one element at a time:
// the records never share memory with a tree of the whole list, and the
// list is sized once. Any other shape goes the way of RecordDest, with its
// errors.
template <class T>
class MemberListDest final : public Dest {
 public:
  explicit MemberListDest(Member<std::vector<T>>& out) : out_(out) {}
  base::Status Accept(int status, std::string_view body) override {
    using base::json::Utf8;
    auto members = base::json::valid(body, Utf8::Replace) ? base::json::raw_members(body) : std::nullopt;
    const auto* list = members ? base::json::find_member(*members, out_.Name) : nullptr;
    if (!list || !list->value.starts_with('[')) return RecordDest<Member<std::vector<T>>>(out_).Accept(status, body);
    std::size_t n = 0;
    base::json::each_element(list->value, [&](std::string_view) {
      ++n;
      return true;
    });
    std::vector<T> items;
    items.reserve(n);
    base::Status st;
    base::json::each_element(list->value, [&](std::string_view text) {
      auto v = base::json::parse(text, Utf8::Replace);
      st = v ? from_json(*v, items.emplace_back()) : base::fail(v.error());
      return st.has_value();
    });
    if (!st) return base::fail(base::errorf("ostrel: decode response: {}", st.error()));
    out_.Value = std::move(items);
    return {};
  }

 private:
  Member<std::vector<T>>& out_;
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// One request whose answer holds the result in the member `name`.
template <class T>
Result<T> MemberOf(Requester& r, const base::Context& ctx, const call& c, std::string_view name) {
  Member<T> m{name};
  auto dest = [&] {
    if constexpr (IsList<T>::value)
      return MemberListDest<typename T::value_type>(m);
    else
      return RecordDest<Member<T>>(m);
  }();
  TRY(r.do_(ctx, c, &dest));
  return std::move(m.Value);
}

inline call Get(std::string path) {
  return call{"GET", std::move(path), {}, std::nullopt, std::chrono::seconds(0)};
}

// "/v1/tests/" and 7 make "/v1/tests/7".
std::string IDPath(std::string_view prefix, std::int64_t id);

// The server's wait for events and logs in whole seconds, at most 300;
// nothing below a second.
std::optional<std::int64_t> WaitSeconds(std::chrono::nanoseconds wait);

}  // namespace ostrel
