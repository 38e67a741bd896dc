/*
 * Serializes the simulator's records as JSON through a caller-supplied Writer. Each write function
 * opens and closes its own object or array, except writeUpdateMembers, which adds members to an
 * object the caller already has open. Member order follows the order of the calls. writeRoute and
 * writeRouteDetail share routeHead so the list record and the detail record start with the same
 * members, and writeJob nests writeProfile for its results.
 */
#include "sim/records.hpp"

namespace sim {

// An empty vector still writes an empty array, so the member is never absent.
void writeIntList(Writer& w, const std::vector<std::int64_t>& ids) {
  w.begin_array();
  for (auto id : ids) w.value(id);
  w.end_array();
}

void writeTextList(Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.value(t);
  w.end_array();
}

// Whether the profile is running comes from the caller, not from the Profile itself.
void writeProfile(Writer& w, const Profile& p, bool running) {
  w.begin_object();
  w.key("id"), w.value(p.id);
  w.key("group"), w.value(p.group);
  w.key("name"), w.value(p.name);
  w.key("type"), w.value(p.type);
  w.key("address"), w.value(p.address);
  w.key("latency_ms"), w.value(p.latency_ms);
  w.key("latency_at"), w.value(p.latency_at);
  w.key("download_bps"), w.value(p.download_bps);
  w.key("upload_bps"), w.value(p.upload_bps);
  w.key("country"), w.value(p.country);
  w.key("ip_out"), w.value(p.ip_out);
  w.key("traffic_up"), w.value(p.traffic_up);
  w.key("traffic_down"), w.value(p.traffic_down);
  w.key("running"), w.value(running);
  w.end_object();
}

// The profile count is supplied by the caller, not counted from the group.
void writeGroup(Writer& w, const Group& g, std::int64_t profile_count) {
  w.begin_object();
  w.key("id"), w.value(g.id);
  w.key("name"), w.value(g.name);
  w.key("subscription"), w.value(g.subscription());
  w.key("archived"), w.value(g.archived);
  w.key("profile_count"), w.value(profile_count);
  w.key("updated_at"), w.value(g.updated_at);
  w.key("route_id"), w.value(g.route_id);
  w.key("import_route"), w.value(g.import_route);
  w.end_object();
}

namespace {
// Writes members only, with no braces, so the caller must have an object open. "kind" is left out
// entirely when it is empty, rather than written as an empty text.
void routeHead(Writer& w, const Route& r, bool active, bool in_use) {
  w.key("id"), w.value(r.id);
  w.key("name"), w.value(r.name);
  w.key("active"), w.value(active);
  w.key("in_use"), w.value(in_use);
  w.key("source_group_id"), w.value(r.source_group_id);
  if (!r.kind.empty()) w.key("kind"), w.value(r.kind);
}
}  // namespace

void writeRoute(Writer& w, const Route& r, bool active, bool in_use) {
  w.begin_object();
  routeHead(w, r, active, in_use);
  w.end_object();
}

// Everything writeRoute writes comes first, followed by the editor's members. Rules are written
// member by member, while attributes, simple and endpoints are wrapped in a json Value and written
// whole.
void writeRouteDetail(Writer& w, const Route& r, bool active, bool in_use) {
  w.begin_object();
  routeHead(w, r, active, in_use);
  w.key("default_outbound"), w.value(r.default_outbound);
  w.key("rules"), w.begin_array();
  for (const auto& rule : r.rules) {
    w.begin_object();
    w.key("type"), w.value(rule.type);
    w.key("name"), w.value(rule.name);
    w.key("disabled"), w.value(rule.disabled);
    w.key("attributes"), w.value(base::json::Value(rule.attributes));
    w.end_object();
  }
  w.end_array();
  w.key("simple"), w.value(base::json::Value(r.simple));
  w.key("raw_route"), w.value(r.raw_route);
  w.key("prevent_modifications"), w.value(r.prevent_modifications);
  w.key("remote_url"), w.value(r.remote_url);
  w.key("remote_updated_at"), w.value(r.remote_updated_at);
  w.key("auto_update"), w.value(r.auto_update);
  w.key("custom_dns"), w.value(r.custom_dns);
  w.key("dns"), w.value(r.dns);
  w.key("endpoints"), w.value(base::json::Value(r.endpoints));
  w.end_object();
}

// "results" is written only when there are results. Each result profile is written with running
// set to false, whatever its state.
void writeJob(Writer& w, const Job& j, const std::vector<Profile>& results) {
  w.begin_object();
  w.key("id"), w.value(j.id);
  w.key("kind"), w.value(j.kind);
  w.key("state"), w.value(j.state);
  w.key("profile_ids"), writeIntList(w, j.profile_ids);
  w.key("started_at"), w.value(j.started_at);
  w.key("finished_at"), w.value(j.finished_at);
  if (!results.empty()) {
    w.key("results"), w.begin_array();
    for (const auto& p : results) writeProfile(w, p, false);
    w.end_array();
  }
  w.end_object();
}

void writeConnection(Writer& w, const Connection& c) {
  w.begin_object();
  w.key("id"), w.value(c.id);
  w.key("process"), w.value(c.process);
  w.key("process_path"), w.value(c.process_path);
  w.key("source"), w.value(c.source);
  w.key("source_name"), w.value(c.source_name);
  w.key("destination"), w.value(c.destination);
  w.key("domain"), w.value(c.domain);
  w.key("network"), w.value(c.network);
  w.key("protocol"), w.value(c.protocol);
  w.key("outbound"), w.value(c.outbound);
  w.key("outbound_tag"), w.value(c.outbound_tag);
  w.key("rule"), w.value(c.rule);
  w.key("rule_item"), w.value(c.rule_item);
  w.key("download_speed"), w.value(c.download_speed);
  w.key("upload_speed"), w.value(c.upload_speed);
  w.key("download"), w.value(c.download);
  w.key("upload"), w.value(c.upload);
  w.key("created_at"), w.value(c.created_at);
  w.key("closed_at"), w.value(c.closed_at);
  w.end_object();
}

// Writes no braces: the caller must call begin_object before this and end_object after it. "error"
// appears only when its text is non-empty.
void writeUpdateMembers(Writer& w, const UpdateResult& u) {
  w.key("ok"), w.value(u.ok);
  if (!u.error.empty()) w.key("error"), w.value(u.error);
  w.key("added"), w.value(u.added);
  w.key("updated"), w.value(u.updated);
  w.key("removed"), w.value(u.removed);
  w.key("kept"), w.value(u.kept);
}

}  // namespace sim
