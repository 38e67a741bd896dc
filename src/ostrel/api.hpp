#pragma once
// The operations of the control API. Each is written once against the
// abstract `do_` step, so that both a `Client` (a connection per request)
// and a `Session` (one connection) offer all of them. Everyday operations
// live in api.cpp, administrative ones in admin.cpp, the chunked archive
// transfers in transfer.cpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "ostrel/call.hpp"
#include "ostrel/options.hpp"
#include "ostrel/selection.hpp"
#include "ostrel/transfer.hpp"
#include "ostrel/types.hpp"

namespace ostrel {

struct EventsQuery {
  std::string Instance;  // empty: from now on
  std::int64_t After = 0;
  std::chrono::nanoseconds Wait{0};
};

struct LogQuery {
  std::string Instance;  // empty: the first page, which never waits
  std::int64_t After = 0;
  std::int64_t Limit = 0;  // 0: the server's default; at most 1000
  std::chrono::nanoseconds Wait{0};
};

// The parameters of AddGroup.
struct NewGroup {
  std::string Name;
  std::string URL;  // empty for a plain group
  bool AutoUpdate = false;
  bool UpdateNow = false;
  std::optional<std::int64_t> RouteID;
  bool ImportRoute = false;
};

template <class T>
using Result = base::Result<T>;

class Requester {
 public:
  virtual ~Requester() = default;
  virtual base::Status do_(const base::Context& ctx, const call& c, Dest* dest) = 0;

  // Generic requests with a wait of 300 s.
  base::Status Call(const base::Context& ctx, std::string method, std::string path, Query query,
                    std::optional<std::string> body, Dest* dest);
  Result<Response> Send(const base::Context& ctx, std::string method, std::string path,
                        Query query, std::optional<std::string> body);

  // Everyday operations.
  Result<ostrel::Status> Status(const base::Context& ctx);
  Result<std::vector<Group>> Groups(const base::Context& ctx);
  Result<std::vector<Profile>> Profiles(const base::Context& ctx, const Selection& sel);
  Result<ostrel::Status> Connect(const base::Context& ctx, std::int64_t id, const Options& opts = {});
  Result<ostrel::Status> ConnectLast(const base::Context& ctx, const Options& opts = {});
  Result<ostrel::Status> ConnectLowestLatency(const base::Context& ctx, const Selection& sel,
                                              const Options& opts = {});
  Result<ostrel::Status> Disconnect(const base::Context& ctx, const Options& opts = {});
  Result<ostrel::Status> SetModes(const base::Context& ctx, const Modes& modes,
                                  const Options& opts = {});
  Result<std::vector<Route>> Routes(const base::Context& ctx);
  Result<ostrel::Status> SetRoute(const base::Context& ctx, std::int64_t id, const Options& opts = {});
  Result<ostrel::Job> StartTest(const base::Context& ctx, const TestKind& kind, const Selection& sel);
  // Starts a test and polls it until it no longer runs. `job` holds the job
  // as last seen also when an error is returned.
  base::Status RunTest(const base::Context& ctx, const TestKind& kind, const Selection& sel,
                       ostrel::Job& job);
  Result<std::vector<ostrel::Job>> Jobs(const base::Context& ctx);
  Result<ostrel::Job> Job(const base::Context& ctx, std::int64_t id);
  Result<ostrel::Job> CancelJob(const base::Context& ctx, std::int64_t id);
  Result<std::int64_t> ClearResults(const base::Context& ctx, const Selection& sel);
  Result<ostrel::LiveStats> LiveStats(const base::Context& ctx);
  // `from` and `to` are Unix seconds, 0 for none.
  Result<TrafficStats> Traffic(const base::Context& ctx, const std::string& by, Time from, Time to);
  Result<ostrel::Events> Events(const base::Context& ctx, const EventsQuery& q);

  // Administrative operations (refused with "forbidden" on a connection
  // without admin rights).
  Result<ImportResult> Import(const base::Context& ctx, const std::string& text,
                              const std::string& url, std::optional<std::int64_t> group,
                              const Options& opts = {});
  Result<GroupResult> AddGroup(const base::Context& ctx, const NewGroup& g, const Options& opts = {});
  Result<GroupResult> UpdateGroup(const base::Context& ctx, std::int64_t id, const Options& opts = {});
  Result<UpdateGroupsResult> UpdateGroups(const base::Context& ctx, const Options& opts = {});
  Result<Deletion> DeleteGroup(const base::Context& ctx, std::int64_t id, const Options& opts = {});
  Result<Deletion> DeleteProfiles(const base::Context& ctx, const Selection& sel,
                                  const Options& opts = {});
  Result<base::json::Object> Settings(const base::Context& ctx);
  Result<SettingsChange> SetSettings(const base::Context& ctx, const base::json::Object& settings);
  Result<ostrel::Logs> Logs(const base::Context& ctx, const LogQuery& q);
  Result<RuleSetUpdate> UpdateRuleSets(const base::Context& ctx, const Options& opts = {});
  Result<std::vector<GeoAsset>> GeoAssets(const base::Context& ctx);
  Result<GeoUpdate> UpdateGeoAssets(const base::Context& ctx, const std::vector<std::string>& files,
                                    const Options& opts = {});
  // Whether the running profile is resumed after the restart.
  Result<bool> Restart(const base::Context& ctx);
  base::Status Shutdown(const base::Context& ctx);

  // Archive transfers. An empty part list means all parts.
  Result<BackupInfo> Backup(const base::Context& ctx, ByteSink& out,
                            const std::vector<std::string>& parts, const Options& opts = {});
  // Uploads from the source's current position to its end and returns the
  // inspected upload, whose Archive describes it.
  Result<RestoreUpload> UploadRestore(const base::Context& ctx, ByteSource& in);
  Result<RestoreResult> ApplyRestore(const base::Context& ctx, std::int64_t id,
                                     const std::vector<std::string>& parts, const Options& opts = {});
  Result<RestoreUpload> RestoreStatus(const base::Context& ctx, std::int64_t id);
  base::Status CancelRestore(const base::Context& ctx, std::int64_t id);

 protected:
  // One request whose answer decodes into a fresh record.
  template <class T>
  Result<T> fetch(const base::Context& ctx, const call& c) {
    T out{};
    RecordDest<T> dest(out);
    TRY(do_(ctx, c, &dest));
    return out;
  }

 private:
  base::Status download(const base::Context& ctx, ByteSink& out, const std::string& path,
                        BackupInfo& info, bool pending);
  Result<RestoreUpload> upload(const base::Context& ctx, ByteSource& in, const std::string& path,
                               std::int64_t size, std::int64_t chunk);
  Result<RestoreUpload> inspected(const base::Context& ctx, std::int64_t id);
  void discard(const base::Context& ctx, const std::string& path);
};

// Waits one second, or less when the context ends first: then the result is
// "ostrel: %w" around the context's error.
base::Status Pause(const base::Context& ctx);

}  // namespace ostrel
