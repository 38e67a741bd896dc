// Reads the lists through the generic request and picks the few members
// completion shows.

#include "ostrelctl/completion_sources.hpp"

namespace ostrelctl {

namespace {

// Returned whenever an answer lacks the expected member or has the wrong JSON types.
const base::Error kShape("ostrel: decode response: unexpected shape");

// GET `path` and the object member `member` of its answer.
base::Result<base::json::Value> fetch(ostrel::Requester& api, const base::Context& ctx, std::string path,
                                      std::string_view member) {
  // The body is collected raw and parsed with invalid UTF-8 replaced. A failed call or parse
  // passes through TRY, and an answer that is not an object holding `member` fails with kShape.
  std::string body;
  ostrel::RawDest dest(body);
  TRY(api.Call(ctx, "GET", std::move(path), {}, std::nullopt, &dest));
  auto v = base::json::parse(body, base::json::Utf8::Replace);
  TRY(v);
  const base::json::Object* o = v->as_object();
  const base::json::Value* m = o ? o->find(member) : nullptr;
  if (!m) return base::fail(kShape);
  return *m;
}

// Applies `each` to every object of the list `member` of GET `path`.
template <class T, class F>
base::Result<std::vector<T>> records(ostrel::Requester& api, const base::Context& ctx, std::string path,
                                     std::string_view member, F each) {
  // A null member gives an empty list. Any item that is not an object with an integer "id" fails
  // the whole list instead of being skipped, and `each` fills the remaining fields.
  auto v = fetch(api, ctx, std::move(path), member);
  TRY(v);
  std::vector<T> out;
  if (v->is_null()) return out;
  const base::json::Array* list = v->as_array();
  if (!list) return base::fail(kShape);
  for (const auto& item : *list) {
    const base::json::Object* o = item.as_object();
    const base::json::Value* id = o ? o->find("id") : nullptr;
    if (!id || !id->as_int64()) return base::fail(kShape);
    T rec;
    rec.id = *id->as_int64();
    each(*o, rec);
    out.push_back(std::move(rec));
  }
  return out;
}

// A missing or non-string member yields an empty string.
std::string text(const base::json::Object& o, std::string_view name) {
  const base::json::Value* v = o.find(name);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

// A missing or non-boolean member counts as false.
bool flag(const base::json::Object& o, std::string_view name) {
  const base::json::Value* v = o.find(name);
  return v && v->as_bool().value_or(false);
}

}  // namespace

base::Result<std::vector<ProfileRef>> listProfiles(ostrel::Requester& api, const base::Context& ctx) {
  return records<ProfileRef>(api, ctx, "/v1/profiles", "profiles",
                             [](const base::json::Object& o, ProfileRef& r) { r.name = text(o, "name"); });
}

base::Result<std::vector<GroupRef>> listGroups(ostrel::Requester& api, const base::Context& ctx) {
  return records<GroupRef>(api, ctx, "/v1/groups", "groups", [](const base::json::Object& o, GroupRef& r) {
    r.name = text(o, "name");
    r.subscription = flag(o, "subscription");
  });
}

base::Result<std::vector<RouteRef>> listRoutes(ostrel::Requester& api, const base::Context& ctx) {
  return records<RouteRef>(api, ctx, "/v1/routes", "routes", [](const base::json::Object& o, RouteRef& r) {
    r.name = text(o, "name");
    r.active = flag(o, "active");
  });
}

// Jobs come from /v1/tests under the "jobs" member.
base::Result<std::vector<JobRef>> listJobs(ostrel::Requester& api, const base::Context& ctx) {
  return records<JobRef>(api, ctx, "/v1/tests", "jobs", [](const base::json::Object& o, JobRef& r) {
    r.kind = text(o, "kind");
    r.state = text(o, "state");
  });
}

// A null member becomes an empty object, which settingValues treats as no live settings; anything
// else that is not an object fails with kShape.
base::Result<base::json::Object> readSettings(ostrel::Requester& api, const base::Context& ctx) {
  auto v = fetch(api, ctx, "/v1/settings", "settings");
  TRY(v);
  if (v->is_null()) return base::json::Object{};
  const base::json::Object* o = v->as_object();
  if (!o) return base::fail(kShape);
  return *o;
}

}  // namespace ostrelctl
