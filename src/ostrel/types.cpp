/*
 * Converts the control API records to and from JSON through one member list per record, the
 * `fields` functions. Reading walks that list with a Reader, which looks up each member, clears a
 * field on null and routes the value to a typed `read` overload. Writing walks the same list with
 * an Emitter, which writes keys in list order and skips fields flagged OmitEmpty when they are
 * empty. The OSTREL_RECORD_IO lines at the end pick, for each record, whether decoding writes into
 * the destination directly (decodeRecord) or into a fresh copy that replaces it only on success
 * (decodeFresh).
 */
#include "ostrel/types.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel {

namespace {

using base::json::Kind;
using base::json::Object;
using base::json::Value;
using base::json::Writer;

// Only the Emitter acts on the flag. The Reader accepts it and ignores it, so an omitted member
// reads like any other absent one.
enum Flag { Plain, OmitEmpty };

// --- Reading, with the rules of the API's JSON ---

const char* kindName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only for a kind outside the listed enumerators.
  return "value";
}

// Builds an error such as: json: cannot unmarshal string into field "id" of type int, with the
// field name passed through base::quote.
base::Error mismatch(const Value& v, std::string_view field, std::string_view type) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(v),
                                 base::quote(field), type));
}

base::Status read(const Value& v, std::int64_t& out, std::string_view field) {
  auto n = v.as_int64();
  if (!n) return base::fail(mismatch(v, field, "int"));
  out = *n;
  return {};
}

base::Status read(const Value& v, bool& out, std::string_view field) {
  auto b = v.as_bool();
  if (!b) return base::fail(mismatch(v, field, "bool"));
  out = *b;
  return {};
}

base::Status read(const Value& v, std::string& out, std::string_view field) {
  const auto* s = v.as_string();
  if (!s) return base::fail(mismatch(v, field, "text"));
  out = *s;
  return {};
}

// Any JSON value; settings are objects.
base::Status read(const Value& v, Value& out, std::string_view field) {
  if (!v.as_object()) return base::fail(mismatch(v, field, "object"));
  out = v;
  return {};
}

template <class T>
requires requires(const Value& v, T& t) { from_json(v, t); }
// The field name is dropped, so a failure inside a nested record is reported by that record's own
// decoder, naming its inner member or its type.
base::Status read(const Value& v, T& out, std::string_view) {
  return from_json(v, out);
}

template <class T>
base::Status read(const Value& v, std::vector<T>& out, std::string_view field);

template <class T>
base::Status read(const Value& v, std::optional<T>& out, std::string_view field) {
  // Starts from the value already held, if any, so a nested record decoded with decodeRecord keeps
  // members the JSON leaves out. On failure `out` is not touched.
  T value = out.value_or(T{});
  if (auto st = read(v, value, field); !st) return st;
  out = std::move(value);
  return {};
}

template <class T>
base::Status read(const Value& v, std::vector<T>& out, std::string_view field) {
  const auto* a = v.as_array();
  if (!a) return base::fail(mismatch(v, field, "list"));
  // Builds a new list of the JSON array's length, so the old contents never mix with the new ones,
  // and `out` stays as it was if any element fails.
  std::vector<T> items(a->size());
  for (std::size_t i = 0; i < a->size(); i++) {
    // A null element stays default-constructed; for example [1,null,3] read into a list of
    // integers gives {1,0,3}.
    if ((*a)[i].is_null()) continue;
    if (auto st = read((*a)[i], items[i], field); !st) return st;
  }
  out = std::move(items);
  return {};
}

// Null clears what can be absent (lists, optionals) and leaves the rest.
template <class T>
void clear(T&) {}
template <class T>
void clear(std::optional<T>& o) {
  o.reset();
}
template <class T>
void clear(std::vector<T>& l) {
  l.clear();
}

struct Reader {
  const Object& From;
  base::Status Outcome{};

  template <class T>
  void operator()(std::string_view name, T& field, Flag = Plain) {
    // After the first failure, every later member is skipped, so Outcome keeps that first error.
    if (!Outcome) return;
    const Value* v = From.find(name);
    // A missing member leaves the field as it was, which is how presets such as RouteID -1
    // survive.
    if (!v) return;
    // Null resets optionals and empties lists; for plain values and records the generic clear does
    // nothing.
    if (v->is_null()) return clear(field);
    Outcome = read(*v, field, name);
  }
};

// --- Writing, members in field order ---

// Records are never left out; only the fields marked omitted-if-empty ask.
template <class T>
bool isEmpty(const T&) {
  // Records and any type without an overload below never count as empty, so they are always
  // written.
  return false;
}
bool isEmpty(std::int64_t n) { return n == 0; }
bool isEmpty(bool b) { return !b; }
bool isEmpty(const std::string& s) { return s.empty(); }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::optional<T>& v) {
  // An engaged optional is not empty even when it holds false or 0. Modes{Tun=false} therefore
  // writes {"tun":false}, while an unset Tun is left out.
  return !v;
}

void write(Writer& w, std::int64_t n) { w.value(n); }
void write(Writer& w, bool b) { w.value(b); }
void write(Writer& w, const std::string& s) { w.value(s); }

void write(Writer& w, const Value& v) {
  // Objects go through WriteMap so their keys come out sorted. Any other kind of value is written
  // by the writer unchanged.
  if (const auto* o = v.as_object()) return WriteMap(w, *o);
  w.value(v);
}

template <class T>
requires requires(Writer& w, const T& t) { to_json(w, t); }
void write(Writer& w, const T& r) {
  to_json(w, r);
}

template <class T>
void write(Writer& w, const std::optional<T>& o) {
  // An unset optional is written as an explicit null unless its field is also flagged OmitEmpty.
  if (o)
    write(w, *o);
  else
    w.null();
}

template <class T>
void write(Writer& w, const std::vector<T>& l) {
  // Writing null for an empty list round-trips: the Reader turns null back into an empty list.
  if (l.empty()) return w.null();  // an absent list
  w.begin_array();
  for (const auto& item : l) write(w, item);
  w.end_array();
}

struct Emitter {
  Writer& To;

  template <class T>
  void operator()(std::string_view name, const T& field, Flag flag = Plain) {
    // The check uses the isEmpty overload for the field's type, so only the types overloaded above
    // can ever be left out.
    if (flag == OmitEmpty && isEmpty(field)) return;
    To.key(name);
    write(To, field);
  }
};

// --- The records' members ---

template <class V>
void fields(V& v, Profile& r) {
  // The order of these calls is the order of the members in the written JSON.
  v("id", r.ID);
  v("group", r.Group);
  v("name", r.Name);
  v("type", r.Type);
  v("address", r.Address);
  v("latency_ms", r.LatencyMS);
  v("latency_at", r.LatencyAt);
  v("download_bps", r.DownloadBPS);
  v("upload_bps", r.UploadBPS);
  v("country", r.Country);
  v("ip_out", r.IPOut);
  v("traffic_up", r.TrafficUp);
  v("traffic_down", r.TrafficDown);
  v("running", r.Running);
}

template <class V>
void fields(V& v, Group& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("subscription", r.Subscription);
  v("archived", r.Archived);
  v("profile_count", r.ProfileCount);
  v("updated_at", r.UpdatedAt);
  v("route_id", r.RouteID);
  // Group decodes fresh, so RouteID falls back to its preset -1 whenever "route_id" is missing,
  // whatever the record held before.
  v("import_route", r.ImportRoute);
}

template <class V>
void fields(V& v, Route& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("active", r.Active);
  v("in_use", r.InUse);
  v("source_group_id", r.SourceGroupID);
  // Route also decodes fresh, which restores SourceGroupID to -1 when "source_group_id" is
  // missing.
  v("kind", r.Kind, OmitEmpty);
}

template <class V>
void fields(V& v, Inbound& r) {
  v("enabled", r.Enabled);
  v("address", r.Address);
  v("port", r.Port);
}

template <class V>
void fields(V& v, Capabilities& r) {
  v("tun", r.Tun);
  v("kill_switch", r.KillSwitch);
  v("headless", r.Headless);
}

template <class V>
void fields(V& v, Status& r) {
  v("state", r.State);
  v("profile", r.Profile);
  v("last_profile_id", r.LastProfileID);
  v("tun", r.Tun);
  v("system_proxy", r.SystemProxy);
  v("tun_conflict", r.TunConflict);
  // Route is not optional; its decoder replaces the whole nested route, and null leaves it
  // untouched.
  v("route", r.Route);
  v("kill_switch", r.KillSwitch);
  v("kill_switch_error", r.KillSwitchError);
  v("core", r.Core);
  v("inbound", r.Inbound);
  v("version", r.Version);
  v("capabilities", r.Capabilities);
  v("restart_needed", r.RestartNeeded);
  v("degraded", r.Degraded);
}

template <class V>
void fields(V& v, Modes& r) {
  v("tun", r.Tun, OmitEmpty);
  v("system_proxy", r.SystemProxy, OmitEmpty);
}

template <class V>
void fields(V& v, Job& r) {
  v("id", r.ID);
  v("kind", r.Kind);
  v("state", r.State);
  v("profile_ids", r.ProfileIDs);
  v("started_at", r.StartedAt);
  v("finished_at", r.FinishedAt);
  v("results", r.Results, OmitEmpty);
}

template <class V>
void fields(V& v, Rates& r) {
  v("up", r.Up);
  v("down", r.Down);
}

template <class V>
void fields(V& v, LiveStats& r) {
  v("proxy", r.Proxy);
  v("direct", r.Direct);
}

template <class V>
void fields(V& v, TrafficItem& r) {
  v("id", r.ID, OmitEmpty);
  v("name", r.Name);
  v("up", r.Up);
  v("down", r.Down);
}

template <class V>
void fields(V& v, TrafficStats& r) {
  v("by", r.By);
  v("from", r.From);
  v("to", r.To);
  v("items", r.Items);
}

template <class V>
void fields(V& v, UpdateResult& r) {
  v("ok", r.OK);
  v("error", r.Error, OmitEmpty);
  v("added", r.Added);
  v("updated", r.Updated);
  v("removed", r.Removed);
  v("kept", r.Kept);
}

template <class V>
void fields(V& v, GroupResult& r) {
  v("group", r.Group);
  v("update", r.Update);
}

template <class V>
void fields(V& v, GroupUpdate& r) {
  // "id" is written first, then the UpdateResult members follow in the same object, with no
  // nesting.
  v("id", r.ID);
  fields(v, static_cast<UpdateResult&>(r));
}

template <class V>
void fields(V& v, UpdateGroupsResult& r) {
  v("results", r.Results);
  v("queued", r.Queued, OmitEmpty);
}

template <class V>
void fields(V& v, ImportIssue& r) {
  v("severity", r.Severity);
  v("field", r.Field);
  v("message", r.Message);
  v("count", r.Count);
  v("examples", r.Examples);
}

template <class V>
void fields(V& v, ImportResult& r) {
  v("group", r.Group);
  v("state", r.State, OmitEmpty);
  v("imported", r.Imported);
  v("profile_ids", r.ProfileIDs);
  v("failed", r.Failed);
  v("warned", r.Warned);
  v("issues", r.Issues);
  v("errors", r.Errors);
}

template <class V>
void fields(V& v, Deletion& r) {
  v("deleted", r.Deleted);
  v("state", r.State, OmitEmpty);
}

template <class V>
void fields(V& v, RuleSetFailure& r) {
  v("tag", r.Tag);
  v("error", r.Error);
}

template <class V>
void fields(V& v, RuleSetUpdate& r) {
  v("state", r.State, OmitEmpty);
  v("updated", r.Updated);
  v("failures", r.Failures);
}

template <class V>
void fields(V& v, GeoAsset& r) {
  v("name", r.Name);
  v("url", r.URL);
  v("present", r.Present);
  v("size", r.Size);
  v("updated_at", r.UpdatedAt);
}

template <class V>
void fields(V& v, GeoFileResult& r) {
  v("name", r.Name);
  v("ok", r.OK);
  v("skipped", r.Skipped, OmitEmpty);
  v("error", r.Error, OmitEmpty);
}

template <class V>
void fields(V& v, GeoUpdate& r) {
  v("state", r.State, OmitEmpty);
  v("files", r.Files);
}

template <class V>
void fields(V& v, SettingsChange& r) {
  // SettingsChange is decoded with decodeRecord, so a null or missing "settings" keeps the Value
  // already held; a fresh record holds the null the header describes.
  v("settings", r.Settings);
  v("changed", r.Changed);
  v("restart_needed", r.RestartNeeded);
}

template <class V>
void fields(V& v, Events& r) {
  v("instance", r.Instance);
  v("cursor", r.Cursor);
  v("changes", r.Changes);
}

template <class V>
void fields(V& v, LogLine& r) {
  v("seq", r.Seq);
  v("time", r.Time);
  v("text", r.Text);
}

template <class V>
void fields(V& v, Logs& r) {
  v("instance", r.Instance);
  v("cursor", r.Cursor);
  v("more", r.More);
  v("dropped", r.Dropped);
  v("lines", r.Lines);
}

template <class V>
void fields(V& v, Archive& r) {
  v("created_at", r.CreatedAt);
  v("platform", r.Platform);
  v("parts", r.Parts);
}

template <class V>
void fields(V& v, BackupInfo& r) {
  v("id", r.ID);
  v("size", r.Size);
  v("sha256", r.SHA256);
  v("parts", r.Parts);
}

template <class V>
void fields(V& v, RestoreUpload& r) {
  v("id", r.ID);
  v("size", r.Size);
  v("received", r.Received);
  v("state", r.State);
  v("archive", r.Archive);
  v("error", r.Error, OmitEmpty);
}

template <class V>
void fields(V& v, RestoreResult& r) {
  v("state", r.State, OmitEmpty);
  v("restored", r.Restored);
  v("skipped_rules", r.SkippedRules);
  v("restarting", r.Restarting);
}

template <class T>
base::Status decodeInto(const Value& v, T& out, std::string_view name) {
  // A null at the top leaves `out` unchanged and counts as success.
  if (v.is_null()) return {};
  const Object* o = v.as_object();
  // The message names the record as ostrel.<T>, using the type name that OSTREL_RECORD_IO turns
  // into a string.
  if (!o)
    return base::fail(base::Error(
        fmt::format("json: cannot unmarshal {} into a value of type ostrel.{}", kindName(v), name)));
  Reader r{*o};
  // Members are written straight into `out`. If a later member fails, the ones decoded before it
  // have already changed `out`.
  fields(r, out);
  return r.Outcome;
}

// The ordinary rules: members decode over what the record holds.
template <class T>
base::Status decodeRecord(const Value& v, T& out, std::string_view name) {
  return decodeInto(v, out, name);
}

// A fresh record with its presets, copied over the destination only on
// success: nothing of an earlier content survives.
template <class T>
base::Status decodeFresh(const Value& v, T& out, std::string_view name) {
  // The presets come from T's default member values. `out` is replaced only when every member
  // decodes, so a failure leaves it whole.
  T fresh;
  if (auto st = decodeInto(v, fresh, name); !st) return st;
  out = std::move(fresh);
  return {};
}

template <class T>
void encodeRecord(Writer& w, const T& r) {
  Emitter e{w};
  w.begin_object();
  // `fields` takes a non-const record because the Reader shares it. The Emitter passes each field
  // on only as a const reference.
  fields(e, const_cast<T&>(r));  // the emitter only reads
  w.end_object();
}

}  // namespace

void WriteMap(Writer& w, const Object& map) {
  // The sort works on pointers, so the members themselves are not copied or moved.
  std::vector<const Object::Member*> members;
  for (const auto& m : map) members.push_back(&m);
  // Keys are compared with <, and the sort is stable, so entries with equal keys keep the order in
  // which they came.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  w.begin_object();
  for (const auto* m : members) {
    w.key(m->first);
    // Only this level's keys are sorted here; each value is handed to the writer unchanged.
    w.value(m->second);
  }
  w.end_object();
}

// `#T` turns the type name into a string for the ostrel.<T> error, and `decode` chooses the
// decoder for that record.
#define OSTREL_RECORD_IO(T, decode)                                  \
  base::Status from_json(const Value& v, T& out) { return decode(v, out, #T); } \
  void to_json(Writer& w, const T& r) { encodeRecord(w, r); }

// Only Group and Route use decodeFresh. Every other record decodes over the destination's current
// contents.
OSTREL_RECORD_IO(Profile, decodeRecord)
OSTREL_RECORD_IO(Group, decodeFresh)
OSTREL_RECORD_IO(Route, decodeFresh)
OSTREL_RECORD_IO(Inbound, decodeRecord)
OSTREL_RECORD_IO(Capabilities, decodeRecord)
OSTREL_RECORD_IO(Status, decodeRecord)
OSTREL_RECORD_IO(Modes, decodeRecord)
OSTREL_RECORD_IO(Job, decodeRecord)
OSTREL_RECORD_IO(Rates, decodeRecord)
OSTREL_RECORD_IO(LiveStats, decodeRecord)
OSTREL_RECORD_IO(TrafficItem, decodeRecord)
OSTREL_RECORD_IO(TrafficStats, decodeRecord)
OSTREL_RECORD_IO(UpdateResult, decodeRecord)
OSTREL_RECORD_IO(GroupResult, decodeRecord)
OSTREL_RECORD_IO(GroupUpdate, decodeRecord)
OSTREL_RECORD_IO(UpdateGroupsResult, decodeRecord)
OSTREL_RECORD_IO(ImportIssue, decodeRecord)
OSTREL_RECORD_IO(ImportResult, decodeRecord)
OSTREL_RECORD_IO(Deletion, decodeRecord)
OSTREL_RECORD_IO(RuleSetFailure, decodeRecord)
OSTREL_RECORD_IO(RuleSetUpdate, decodeRecord)
OSTREL_RECORD_IO(GeoAsset, decodeRecord)
OSTREL_RECORD_IO(GeoFileResult, decodeRecord)
OSTREL_RECORD_IO(GeoUpdate, decodeRecord)
OSTREL_RECORD_IO(SettingsChange, decodeRecord)
OSTREL_RECORD_IO(Events, decodeRecord)
OSTREL_RECORD_IO(LogLine, decodeRecord)
OSTREL_RECORD_IO(Logs, decodeRecord)
OSTREL_RECORD_IO(Archive, decodeRecord)
OSTREL_RECORD_IO(BackupInfo, decodeRecord)
OSTREL_RECORD_IO(RestoreUpload, decodeRecord)
OSTREL_RECORD_IO(RestoreResult, decodeRecord)
#undef OSTREL_RECORD_IO

}  // namespace ostrel
