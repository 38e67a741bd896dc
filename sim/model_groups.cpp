// Groups: listing, adding, subscription updates and deletion.

#include <fmt/format.h>

#include "sim/api_error.hpp"
#include "sim/data.hpp"
#include "sim/model.hpp"
#include "sim/routes.hpp"
#include "sim/sim_time.hpp"

namespace sim {

namespace {
// Delay for queued subscription downloads.
constexpr std::chrono::milliseconds kDownload{600};

bool httpUrl(const std::string& url) {
  return (url.starts_with("http://") && url.size() > 7) || (url.starts_with("https://") && url.size() > 8);
}
}  // namespace

Reply Model::getGroups(Call&) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("groups"), w.begin_array();
  for (const auto& g : data_.groups) writeGroup(w, g, profileCount(g.id));
  w.end_array();
  w.end_object();
  return Reply::ok(std::move(out));
}

// Downloads the subscription again and merges it by profile name: same
// name and server is kept, same name with another server is updated.
UpdateResult Model::updateSubscription(std::int64_t id) {
  Group* g = group(id);
  // The work may run after the group was deleted; that is reported as a failed update.
  if (!g) return UpdateResult{false, "the group was deleted", 0, 0, 0, 0};
  // Any URL containing "fail" is answered as a 404 download failure and leaves the group's
  // profiles as they were.
  if (g->url.find("fail") != std::string::npos) {
    log("ERROR", fmt::format("subscription: update of \"{}\": download {}: 404 Not Found", g->name, g->url));
    return UpdateResult{false, fmt::format("download {}: 404 Not Found", g->url), 0, 0, 0, 0};
  }
  // The group's update counter is bumped before each download and passed to subscriptionContent.
  auto fresh = subscriptionContent(g->url, ++g->updates);
  UpdateResult u;
  std::vector<std::int64_t> gone;
  // Profiles whose name no longer appears in the download are collected before new ones are
  // appended. Example: old {A@1, B@2}, fresh {A@1, B@3, C@4} gives kept 1, updated 1, added 1,
  // removed 0.
  for (const auto& p : data_.profiles) {
    if (p.group != id) continue;
    auto it = std::find_if(fresh.begin(), fresh.end(), [&](const Profile& f) { return f.name == p.name; });
    if (it == fresh.end()) gone.push_back(p.id);
  }
  for (auto& f : fresh) {
    auto it = std::find_if(data_.profiles.begin(), data_.profiles.end(),
                           [&](const Profile& p) { return p.group == id && p.name == f.name; });
    if (it == data_.profiles.end()) {
      f.id = data_.next_profile++;
      f.group = id;
      data_.profiles.push_back(f);
      u.added++;
    } else if (it->address != f.address || it->type != f.type) {
      // A new address or type clears the latency, so a measurement of the old server is not shown
      // for the new one.
      it->address = f.address, it->type = f.type, it->latency_ms = 0, it->latency_at = 0;
      u.updated++;
    } else {
      u.kept++;
    }
  }
  u.removed = static_cast<std::int64_t>(gone.size());
  // Removing a running profile takes the core down; see removeProfiles.
  removeProfiles(gone);
  g = group(id);
  g->updated_at = wallNow();
  log("INFO", fmt::format("subscription: updated \"{}\": {} added, {} updated, {} removed, {} kept", g->name,
                          u.added, u.updated, u.removed, u.kept));
  touch(Groups | Profiles);
  return u;
}

std::string Model::groupResultJson(std::int64_t id, const std::optional<std::string>& update) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("group");
  // The group is null when it was deleted meanwhile. update is written raw as JSON, or null when
  // the work is still queued.
  if (const Group* g = group(id))
    writeGroup(w, *g, profileCount(id));
  else
    w.null();
  w.key("update");
  if (update)
    w.raw(*update);
  else
    w.null();
  w.end_object();
  return out;
}

namespace {
std::string updateJson(const UpdateResult& u) {
  std::string out;
  Writer w(out);
  w.begin_object();
  writeUpdateMembers(w, u);
  w.end_object();
  return out;
}
}  // namespace

Reply Model::postGroup(Call& c) {
  Fields f(c.body);
  auto name = f.text("name").value_or("");
  auto url = f.text("url").value_or("");
  bool auto_update = f.flag("auto_update").value_or(false);
  bool update = f.flag("update").value_or(false);
  auto route_id = f.num("route_id");
  bool import_route = f.flag("import_route").value_or(false);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  if (name.empty()) return badRequest("the group needs a \"name\"");
  if (!url.empty() && !httpUrl(url)) return badRequest(fmt::format("\"url\" must be an http or https URL, not {}", url));
  if (url.empty() && (import_route || update)) return badRequest("\"import_route\" and \"update\" need a \"url\"");
  // A negative route_id means no routing profile and is accepted without a lookup.
  if (route_id && *route_id >= 0 && !route(*route_id)) return notFound(fmt::format("no routing profile {}", *route_id));
  Group g{data_.next_group++, name, url, false, auto_update, 0, route_id.value_or(-1), import_route, -1};
  // import_route creates a routing profile from the group and replaces any route_id that was
  // given.
  if (import_route) {
    data_.routes.push_back(importedRoute(data_.next_route++, g));
    g.route_id = data_.routes.back().id;
  }
  data_.groups.push_back(g);
  log("INFO", fmt::format("groups: added group {} \"{}\"", g.id, g.name));
  touch(Groups | Status);
  std::optional<std::string> result;
  // The update is queued only after the group is stored. If the wait ends first, the group is
  // still returned with update null.
  if (update) {
    auto id = g.id;
    auto token = queueWork(kDownload, [this, id] { return updateJson(updateSubscription(id)); });
    result = awaitWork(c, w, token);
  }
  return Reply::ok(groupResultJson(g.id, result));
}

Reply Model::postGroupUpdate(Call& c) {
  Fields f(c.body);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  auto id = c.ids[0];
  const Group* g = group(id);
  if (!g) return notFound(fmt::format("no group {}", id));
  // Only subscription groups can be updated.
  if (!g->subscription()) return badRequest(fmt::format("group {} is not a subscription", id));
  auto token = queueWork(kDownload, [this, id] { return updateJson(updateSubscription(id)); });
  auto result = awaitWork(c, w, token);
  return Reply::ok(groupResultJson(id, result));
}

Reply Model::postGroupsUpdate(Call& c) {
  Fields f(c.body);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  std::vector<std::pair<std::int64_t, std::int64_t>> tokens;  // group, work
  for (const auto& g : data_.groups)
    if (g.subscription() && !g.archived) {
      auto id = g.id;
      tokens.emplace_back(id, queueWork(kDownload, [this, id] { return updateJson(updateSubscription(id)); }));
    }
  await(c, w, [&] {
    return std::all_of(tokens.begin(), tokens.end(), [&](const auto& t) {
      auto it = outcomes_.find(t.second);
      // A token missing from outcomes_ counts as finished, so the wait cannot hang on it.
      return it == outcomes_.end() || it->second.has_value();
    });
  });
  std::string out;
  Writer wr(out);
  std::vector<std::int64_t> queued;
  wr.begin_object();
  wr.key("results"), wr.begin_array();
  for (auto [id, token] : tokens) {
    // A zero wait reads each outcome without blocking. A group whose work has no result yet is
    // listed under "queued".
    auto result = awaitWork(c, Wait{false, {}}, token);
    if (!result) {
      queued.push_back(id);
      continue;
    }
    // A group update is the update result with the group's ID in front.
    wr.raw(fmt::format("{{\"id\":{},{}", id, result->substr(1)));
  }
  wr.end_array();
  if (!queued.empty()) wr.key("queued"), writeIntList(wr, queued);
  wr.end_object();
  return Reply::ok(std::move(out));
}

void Model::removeGroup(std::int64_t id) {
  std::vector<std::int64_t> ids;
  for (const auto& p : data_.profiles)
    if (p.group == id) ids.push_back(p.id);
  removeProfiles(ids);
  std::erase_if(data_.groups, [&](const Group& g) { return g.id == id; });
  // A routing profile imported from the group goes with it.
  std::erase_if(data_.routes, [&](const Route& r) { return r.source_group_id == id && r.id != data_.active_route; });
  for (auto& r : data_.routes)
    if (r.source_group_id == id) r.source_group_id = -1;
  // The shown group moves to the first remaining group; with no groups left it keeps the deleted
  // ID.
  if (data_.shown_group == id && !data_.groups.empty()) data_.shown_group = data_.groups.front().id;
  log("INFO", fmt::format("groups: deleted group {}", id));
  touch(Groups | Profiles | Status);
}

Reply Model::deletion(Call& c, const Wait& w, std::int64_t count, bool hits_running, std::function<void()> remove) {
  // The flag is shared because run may execute later, from the stop timer, after this reply was
  // sent.
  auto deleted = std::make_shared<bool>(false);
  auto run = [deleted, remove = std::move(remove)] {
    remove();
    *deleted = true;
  };
  // When the removal hits a running profile, it happens only once the stop completes. Otherwise it
  // happens synchronously here.
  if (hits_running && state_ != "idle")
    stopProfile(run);
  else
    run();
  await(c, w, [&] { return *deleted; });
  std::string out;
  Writer wr(out);
  wr.begin_object();
  wr.key("deleted"), wr.value(count);
  // The wait ended before the stop finished; the removal still happens when it does.
  if (!*deleted) wr.key("state"), wr.value("stopping");
  wr.end_object();
  return Reply::ok(std::move(out));
}

Reply Model::deleteGroup(Call& c) {
  Fields f(c.body);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  auto id = c.ids[0];
  if (!group(id)) return notFound(fmt::format("no group {}", id));
  const Profile* running = profile(running_);
  // The running profile is affected only if it belongs to the deleted group.
  bool hits = running && running->group == id;
  return deletion(c, w, 1, hits, [this, id] { removeGroup(id); });
}

}  // namespace sim
