#pragma once
// The records of the control API. Each reads from JSON with `from_json`
// (member names matched without regard to case, unknown members ignored,
// null leaves a value field alone and clears an optional one) and writes
// with `to_json` (members in field order, omitted-when-empty fields left out,
// an empty list written as null).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ostrel {

// Unix seconds; 0 means never or unknown.
using Time = std::int64_t;

struct Profile {
  std::int64_t ID = 0;
  std::int64_t Group = 0;
  std::string Name;
  std::string Type;
  std::string Address;
  std::int64_t LatencyMS = 0;  // >0 ms; 0 untested; -2 connect-only; other <0 failed
  Time LatencyAt = 0;
  std::int64_t DownloadBPS = 0;
  std::int64_t UploadBPS = 0;
  std::string Country;
  std::string IPOut;
  std::int64_t TrafficUp = 0;
  std::int64_t TrafficDown = 0;
  bool Running = false;
};

struct Group {
  std::int64_t ID = 0;
  std::string Name;
  bool Subscription = false;
  bool Archived = false;
  std::int64_t ProfileCount = 0;
  Time UpdatedAt = 0;
  std::int64_t RouteID = -1;  // -1: the member was absent
  bool ImportRoute = false;
};

struct Route {
  std::int64_t ID = 0;
  std::string Name;
  bool Active = false;
  bool InUse = false;
  std::int64_t SourceGroupID = -1;  // -1: the member was absent
  std::string Kind;                 // omitted if empty
};

struct Inbound {
  bool Enabled = false;
  std::string Address;
  std::int64_t Port = 0;
};

struct Capabilities {
  std::optional<bool> Tun;  // null: unknown
  bool KillSwitch = false;
  bool Headless = false;
};

struct Status {
  std::string State;
  std::optional<ostrel::Profile> Profile;
  std::int64_t LastProfileID = 0;
  bool Tun = false;
  bool SystemProxy = false;
  std::optional<std::string> TunConflict;
  ostrel::Route Route;
  std::string KillSwitch;
  std::optional<std::string> KillSwitchError;
  bool Core = false;
  ostrel::Inbound Inbound;
  std::string Version;
  ostrel::Capabilities Capabilities;
  bool RestartNeeded = false;
  std::string Degraded;
};

// A mode left out is not changed.
struct Modes {
  std::optional<bool> Tun;          // omitted if empty
  std::optional<bool> SystemProxy;  // omitted if empty
};

// "latency", "ip" or "speed".
using TestKind = std::string;

struct Job {
  std::int64_t ID = 0;
  TestKind Kind;
  std::string State;  // "running", "done" or "cancelled"
  std::vector<std::int64_t> ProfileIDs;
  Time StartedAt = 0;
  Time FinishedAt = 0;
  std::vector<Profile> Results;  // omitted if empty
};

struct Rates {
  std::int64_t Up = 0;
  std::int64_t Down = 0;
};

struct LiveStats {
  Rates Proxy;
  Rates Direct;
};

struct TrafficItem {
  std::optional<std::int64_t> ID;  // present for totals by profile, even when 0
  std::string Name;
  std::int64_t Up = 0;
  std::int64_t Down = 0;
};

struct TrafficStats {
  std::string By;
  Time From = 0;
  Time To = 0;
  std::vector<TrafficItem> Items;
};

struct UpdateResult {
  bool OK = false;
  std::string Error;  // omitted if empty
  std::int64_t Added = 0;
  std::int64_t Updated = 0;
  std::int64_t Removed = 0;
  std::int64_t Kept = 0;
};

struct GroupResult {
  ostrel::Group Group;
  std::optional<UpdateResult> Update;  // null: no first update ran, or it still runs
};

// The members of UpdateResult sit beside "id" in the same object.
struct GroupUpdate : UpdateResult {
  std::int64_t ID = 0;
};

struct UpdateGroupsResult {
  std::vector<GroupUpdate> Results;
  std::vector<std::int64_t> Queued;  // omitted if empty
};

struct ImportIssue {
  std::string Severity;
  std::string Field;
  std::string Message;
  std::int64_t Count = 0;
  std::vector<std::string> Examples;
};

struct ImportResult {
  std::int64_t Group = 0;
  std::string State;  // omitted if empty
  std::int64_t Imported = 0;
  std::vector<std::int64_t> ProfileIDs;
  std::int64_t Failed = 0;
  std::int64_t Warned = 0;
  std::vector<ImportIssue> Issues;
  std::vector<std::string> Errors;
};

struct Deletion {
  std::int64_t Deleted = 0;
  std::string State;  // omitted if empty
};

struct RuleSetFailure {
  std::string Tag;
  std::string Error;
};

struct RuleSetUpdate {
  std::string State;  // omitted if empty
  std::int64_t Updated = 0;
  std::vector<RuleSetFailure> Failures;
};

struct GeoAsset {
  std::string Name;
  std::string URL;
  bool Present = false;
  std::int64_t Size = 0;
  Time UpdatedAt = 0;
};

struct GeoFileResult {
  std::string Name;
  bool OK = false;
  bool Skipped = false;  // omitted if empty
  std::string Error;     // omitted if empty
};

struct GeoUpdate {
  std::string State;  // omitted if empty
  std::vector<GeoFileResult> Files;
};

struct SettingsChange {
  base::json::Value Settings;  // an object, or null when absent
  std::vector<std::string> Changed;
  bool RestartNeeded = false;
};

struct Events {
  std::string Instance;
  std::int64_t Cursor = 0;
  std::vector<std::string> Changes;
};

struct LogLine {
  std::int64_t Seq = 0;
  ostrel::Time Time = 0;
  std::string Text;
};

struct Logs {
  std::string Instance;
  std::int64_t Cursor = 0;
  bool More = false;
  std::int64_t Dropped = 0;
  std::vector<LogLine> Lines;
};

struct Archive {
  std::string CreatedAt;
  std::string Platform;
  std::vector<std::string> Parts;
};

struct BackupInfo {
  std::int64_t ID = 0;
  std::int64_t Size = 0;
  std::string SHA256;
  std::vector<std::string> Parts;
};

struct RestoreUpload {
  std::int64_t ID = 0;
  std::int64_t Size = 0;
  std::int64_t Received = 0;
  std::string State;
  std::optional<ostrel::Archive> Archive;
  std::string Error;  // omitted if empty
};

struct RestoreResult {
  std::string State;  // omitted if empty
  std::vector<std::string> Restored;
  std::int64_t SkippedRules = 0;
  bool Restarting = false;
};

#define OSTREL_RECORD(T)                                              \
  base::Status from_json(const base::json::Value& v, T& out);         \
  void to_json(base::json::Writer& w, const T& r);
OSTREL_RECORD(Profile)
OSTREL_RECORD(Group)
OSTREL_RECORD(Route)
OSTREL_RECORD(Inbound)
OSTREL_RECORD(Capabilities)
OSTREL_RECORD(Status)
OSTREL_RECORD(Modes)
OSTREL_RECORD(Job)
OSTREL_RECORD(Rates)
OSTREL_RECORD(LiveStats)
OSTREL_RECORD(TrafficItem)
OSTREL_RECORD(TrafficStats)
OSTREL_RECORD(UpdateResult)
OSTREL_RECORD(GroupResult)
OSTREL_RECORD(GroupUpdate)
OSTREL_RECORD(UpdateGroupsResult)
OSTREL_RECORD(ImportIssue)
OSTREL_RECORD(ImportResult)
OSTREL_RECORD(Deletion)
OSTREL_RECORD(RuleSetFailure)
OSTREL_RECORD(RuleSetUpdate)
OSTREL_RECORD(GeoAsset)
OSTREL_RECORD(GeoFileResult)
OSTREL_RECORD(GeoUpdate)
OSTREL_RECORD(SettingsChange)
OSTREL_RECORD(Events)
OSTREL_RECORD(LogLine)
OSTREL_RECORD(Logs)
OSTREL_RECORD(Archive)
OSTREL_RECORD(BackupInfo)
OSTREL_RECORD(RestoreUpload)
OSTREL_RECORD(RestoreResult)
#undef OSTREL_RECORD

// A map of JSON values (settings): names in sorted order, values as they came.
void WriteMap(base::json::Writer& w, const base::json::Object& map);

// The compact JSON text of a record.
template <class T>
std::string ToJSONText(const T& r) {
  std::string out;
  base::json::Writer w(out);
  to_json(w, r);
  return out;
}

}  // namespace ostrel
