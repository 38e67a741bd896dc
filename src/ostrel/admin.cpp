// Administrative operations: imports, groups, deletions, settings, logs,
// rule-sets, geo files, restart and shutdown, and the restore steps after an
// upload. Ostrel refuses them with "forbidden" on a connection without
// admin rights.

#include <fmt/format.h>

#include "ostrel/answer.hpp"
#include "ostrel/client.hpp"

namespace ostrel {

namespace {

using std::chrono::seconds;
using Object = base::json::Object;

// Builds a JSON array of strings; the callers omit the member when the list is empty.
base::json::Value textList(const std::vector<std::string>& items) {
  return base::json::Array(items.begin(), items.end());
}

}  // namespace

Result<ImportResult> Requester::Import(const base::Context& ctx, const std::string& text,
                                       const std::string& url, std::optional<std::int64_t> group,
                                       const Options& opts) {
  // The check runs before any request is made. If only one is given, the URL wins. With both
  // empty, "profiles" is sent with empty text.
  if (!text.empty() && !url.empty())
    return base::fail(base::Error("ostrel: Import takes Text or URL, not both"));
  Object body;
  if (!url.empty()) {
    body.set("as", "url");
    body.set("url", url);
  } else {
    body.set("as", "profiles");
    body.set("text", text);
  }
  if (group) body.set("group", *group);
  // waiting gets a 60-second figure and the options from Apply; UpdateGroups passes 120,
  // UpdateGeoAssets 300 and UpdateRuleSets 90.
  return fetch<ImportResult>(ctx, waiting(ctx, "POST", "/v1/import", std::move(body), seconds(60), Apply(opts)));
}

Result<GroupResult> Requester::AddGroup(const base::Context& ctx, const NewGroup& g, const Options& opts) {
  // Only the name is always sent. Empty URLs, false flags and an absent route are left out of the
  // body rather than sent as false or null.
  Object body{{"name", g.Name}};
  if (!g.URL.empty()) body.set("url", g.URL);
  if (g.AutoUpdate) body.set("auto_update", true);
  if (g.UpdateNow) body.set("update", true);
  if (g.RouteID) body.set("route_id", *g.RouteID);
  if (g.ImportRoute) body.set("import_route", true);
  return fetch<GroupResult>(ctx, waiting(ctx, "POST", "/v1/groups", std::move(body), seconds(60), Apply(opts)));
}

Result<GroupResult> Requester::UpdateGroup(const base::Context& ctx, std::int64_t id, const Options& opts) {
  // The id goes into the path, so id 7 posts to "/v1/groups/7/update" with no body.
  auto path = fmt::format("/v1/groups/{}/update", id);
  return fetch<GroupResult>(ctx, waiting(ctx, "POST", std::move(path), {}, seconds(60), Apply(opts)));
}

Result<UpdateGroupsResult> Requester::UpdateGroups(const base::Context& ctx, const Options& opts) {
  return fetch<UpdateGroupsResult>(
      ctx, waiting(ctx, "POST", "/v1/groups/update", {}, seconds(120), Apply(opts)));
}

Result<Deletion> Requester::DeleteGroup(const base::Context& ctx, std::int64_t id, const Options& opts) {
  return fetch<Deletion>(ctx, waiting(ctx, "DELETE", IDPath("/v1/groups/", id), {}, seconds(30), Apply(opts)));
}

Result<Deletion> Requester::DeleteProfiles(const base::Context& ctx, const Selection& sel,
                                           const Options& opts) {
  Object body;
  // The selection writes its own fields into the body, which this DELETE sends.
  sel.fields(body);
  return fetch<Deletion>(ctx, waiting(ctx, "DELETE", "/v1/profiles", std::move(body), seconds(30), Apply(opts)));
}

Result<Object> Requester::Settings(const base::Context& ctx) {
  // Only the answer's "settings" member is returned.
  return MemberOf<Object>(*this, ctx, Get("/v1/settings"), "settings");
}

Result<SettingsChange> Requester::SetSettings(const base::Context& ctx, const Object& settings) {
  // The body is written with a Writer so that WriteMap can put the map under "settings", giving
  // {"settings": {...}}. The call is built directly, passing no options.
  std::string body;
  base::json::Writer w(body);
  w.begin_object();
  w.key("settings");
  WriteMap(w, settings);
  w.end_object();
  return fetch<SettingsChange>(ctx, call{"PUT", "/v1/settings", {}, std::move(body), seconds(0)});
}

Result<ostrel::Logs> Requester::Logs(const base::Context& ctx, const LogQuery& q) {
  call c = Get("/v1/logs");
  // Only a positive limit is sent, capped at 1000, so 5000 is sent as "1000".
  if (q.Limit > 0) c.query["limit"] = std::to_string(std::min<std::int64_t>(q.Limit, 1000));
  if (!q.Instance.empty()) {
    c.query["instance"] = q.Instance;
    // after and timeout are sent only with an instance. A timeout sets both the query and c.wait
    // to the same number of seconds.
    c.query["after"] = std::to_string(q.After);
    if (auto secs = WaitSeconds(q.Wait)) {
      c.query["timeout"] = std::to_string(*secs);
      c.wait = seconds(*secs);
    }
  }
  return fetch<ostrel::Logs>(ctx, c);
}

Result<RuleSetUpdate> Requester::UpdateRuleSets(const base::Context& ctx, const Options& opts) {
  return fetch<RuleSetUpdate>(ctx, waiting(ctx, "POST", "/v1/rule-sets/update", {}, seconds(90), Apply(opts)));
}

Result<std::vector<GeoAsset>> Requester::GeoAssets(const base::Context& ctx) {
  return MemberOf<std::vector<GeoAsset>>(*this, ctx, Get("/v1/geo-assets"), "files");
}

Result<GeoUpdate> Requester::UpdateGeoAssets(const base::Context& ctx,
                                             const std::vector<std::string>& files, const Options& opts) {
  // Apply runs once; its result feeds both only_missing and the waiting call.
  auto o = Apply(opts);
  Object body;
  if (!files.empty()) body.set("files", textList(files));
  if (o.onlyMissing) body.set("only_missing", true);
  return fetch<GeoUpdate>(ctx, waiting(ctx, "POST", "/v1/geo-assets/update", std::move(body), seconds(300), o));
}

Result<bool> Requester::Restart(const base::Context& ctx) {
  // The answer's "resume" member is the result.
  return MemberOf<bool>(*this, ctx, call{"POST", "/v1/restart", {}, std::nullopt, seconds(0)}, "resume");
}

base::Status Requester::Shutdown(const base::Context& ctx) {
  // The nullptr means no answer is decoded; only the status comes back.
  return do_(ctx, call{"POST", "/v1/shutdown", {}, std::nullopt, seconds(0)}, nullptr);
}

Result<RestoreResult> Requester::ApplyRestore(const base::Context& ctx, std::int64_t id,
                                              const std::vector<std::string>& parts, const Options& opts) {
  Object body;
  // With no parts named, the member is omitted from the body.
  if (!parts.empty()) body.set("parts", textList(parts));
  auto path = fmt::format("/v1/restores/{}/apply", id);
  return fetch<RestoreResult>(ctx, waiting(ctx, "POST", std::move(path), std::move(body), seconds(60), Apply(opts)));
}

Result<RestoreUpload> Requester::RestoreStatus(const base::Context& ctx, std::int64_t id) {
  return fetch<RestoreUpload>(ctx, Get(IDPath("/v1/restores/", id)));
}

base::Status Requester::CancelRestore(const base::Context& ctx, std::int64_t id) {
  return do_(ctx, call{"DELETE", IDPath("/v1/restores/", id), {}, std::nullopt, seconds(0)}, nullptr);
}

}  // namespace ostrel
