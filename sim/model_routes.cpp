// Routing profiles: the list, the detail the route editor reads, creation,
// edits and deletion.

#include <fmt/format.h>

#include "base/text.hpp"
#include "sim/api_error.hpp"
#include "sim/model.hpp"
#include "sim/routes.hpp"

namespace sim {

namespace {
// Wraps an already serialised route detail with its warnings. restart_needed is added only when
// with_restart is set: postRoute passes false and putRoute passes true. An example result is
// {"route":{…},"warnings":[],"restart_needed":true}.
std::string routeAnswer(const std::string& detail, const std::vector<std::string>& warnings,
                        bool restart_needed, bool with_restart) {
  std::string out = "{\"route\":" + detail + ",\"warnings\":";
  Writer w(out);
  w.begin_array();
  for (const auto& text : warnings) w.value(text);
  w.end_array();
  if (with_restart) out += fmt::format(",\"restart_needed\":{}", restart_needed);
  return out + "}";
}
}  // namespace

// What Ostrel accepts but points out: a name that another routing profile
// has, and rules that send to a profile that is gone.
std::vector<std::string> Model::routeWarnings(const Route& r) {
  std::vector<std::string> out;
  // The route itself is excluded by id, which matters in putRoute, where it is already in
  // data_.routes. The loop stops at the first match, so at most one name warning is given.
  for (const auto& other : data_.routes)
    if (other.id != r.id && other.name == r.name) {
      out.push_back(fmt::format("another routing profile is also called {}", base::quote(r.name)));
      break;
    }
  for (const auto& rule : r.rules) {
    const auto* to = rule.attributes.find("outbound");
    auto id = to ? to->as_int64() : std::nullopt;
    // Rules without an integer outbound, or with a negative one, give no warning. Only a
    // non-negative id with no matching profile is reported.
    if (id && *id >= 0 && !profile(*id))
      out.push_back(fmt::format(
          "rule {}: profile {} does not exist, so its connections take the default outbound",
          base::quote(rule.name), *id));
  }
  return out;
}

Reply Model::getRoutes(Call&) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("routes"), w.begin_array();
  // A route is marked active by comparing with data_.active_route; whether it is in use comes from
  // routeInUse.
  for (const auto& r : data_.routes) writeRoute(w, r, r.id == data_.active_route, routeInUse(r));
  w.end_array();
  w.end_object();
  return Reply::ok(std::move(out));
}

Reply Model::getRouteSchema(Call&) { return Reply::ok(routeSchema()); }

Reply Model::getRoute(Call& c) {
  const Route* r = route(c.ids[0]);
  if (!r) return notFound(fmt::format("no routing profile {}", c.ids[0]));
  std::string out;
  Writer w(out);
  writeRouteDetail(w, *r, r->id == data_.active_route, routeInUse(*r));
  return Reply::ok(std::move(out));
}

// "kind" defaults to rules, and an empty result from newRoute means the kind is unknown.
// next_route grows only after success, so a refused request takes no id.
Reply Model::postRoute(Call& c) {
  Fields f(c.body);
  auto kind = f.text("kind").value_or("rules");
  auto name = f.text("name").value_or("");
  if (f.error()) return failureReply(*f.error());
  if (name.empty()) return badRequest("the routing profile needs a \"name\"");
  auto r = newRoute(data_.next_route, kind, name);
  if (!r) return badRequest(fmt::format("\"kind\" must be rules, raw or remote, not {}", kind));
  data_.next_route++;
  auto warnings = routeWarnings(*r);
  data_.routes.push_back(*r);
  log("INFO", fmt::format("router: added routing profile {} \"{}\"", r->id, r->name));
  touch(Status);
  std::string detail;
  Writer w(detail);
  // A new route is written as neither active nor in use, and it never asks for a restart.
  writeRouteDetail(w, *r, false, false);
  return Reply::ok(routeAnswer(detail, warnings, false, false));
}

Reply Model::putRoute(Call& c) {
  Route* r = route(c.ids[0]);
  if (!r) return notFound(fmt::format("no routing profile {}", c.ids[0]));
  if (auto err = editRoute(*r, c.body)) return badRequest(*err);
  // Only an edit to a route in use sets the shared restart_needed_ flag. Nothing here clears the
  // flag.
  bool restart = routeInUse(*r);
  if (restart) restart_needed_ = true;
  touch(Status);
  std::string detail;
  Writer w(detail);
  writeRouteDetail(w, *r, r->id == data_.active_route, routeInUse(*r));
  return Reply::ok(routeAnswer(detail, routeWarnings(*r), restart, true));
}

Reply Model::deleteRoute(Call& c) {
  auto id = c.ids[0];
  if (!route(id)) return notFound(fmt::format("no routing profile {}", id));
  // At least one route always remains, so data_.routes.front() below exists.
  if (data_.routes.size() == 1) return Reply::error(409, "last_route", "Ostrel keeps at least one routing profile");
  // Whether the route is in use is read before erasing, since the route is gone afterwards.
  bool restart = routeInUse(*route(id));
  std::erase_if(data_.routes, [&](const Route& r) { return r.id == id; });
  // When the active route is deleted, the first remaining route becomes active.
  if (data_.active_route == id) data_.active_route = data_.routes.front().id;
  for (auto& g : data_.groups)
    if (g.route_id == id) g.route_id = -1;
  if (restart) restart_needed_ = true;
  // Groups is touched as well, because group route ids may have changed.
  touch(Status | Groups);
  return Reply::ok(fmt::format("{{\"restart_needed\":{}}}", restart));
}

}  // namespace sim
