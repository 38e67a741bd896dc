#pragma once
// The simulated Ostrel's state and its answers to the API's operations.
//
// One lock guards all state. Requests that wait for work (connecting,
// tests, updates, events, logs) wait on a condition variable, which lets
// the lock go; a ticker thread runs the timed steps of the work (a profile
// that finishes starting, a test result, a log line) and wakes them.
// Durations are nominal and divided by the speed factor, so tests can run
// the same behaviour many times faster.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "sim/archive.hpp"
#include "sim/body.hpp"
#include "sim/changes.hpp"
#include "sim/logbook.hpp"
#include "sim/records.hpp"
#include "sim/server.hpp"
#include "sim/state.hpp"

namespace sim {

struct ModelOptions {
  double speed = 1.0;        // time factor: 10 runs everything ten times faster
  std::uint64_t seed = 1;    // sample data and archive bytes
  std::uint64_t backup_size = 64 * 1024;
  std::chrono::milliseconds backup_pending{500};  // nominal time to make a backup
  std::chrono::milliseconds restart_pause{300};   // nominal time requests answer "restarting"
  bool admin = true;
  std::size_t log_capacity = 2000;  // lines the log keeps
};

class Model {
 public:
  Model();
  explicit Model(ModelOptions options);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  Reply handle(const Request& req);

  // Switches for tests and for ostrel-sim's flags.
  void setAdmin(bool admin);              // false: admin requests answer "forbidden"
  void setEvents(bool available);         // false: GET /v1/events answers "not_found"
  void setLogsAvailable(bool available); // false: GET /v1/logs answers 503
  // Logs `lines` lines at once ("burst line N of M"), as a busy Ostrel would.
  void logBurst(std::size_t lines);

  std::string instance();
  // Ends shortly after a shutdown request was answered.
  base::Context exitContext() const { return exit_ctx_; }

 private:
  using Lock = std::unique_lock<std::mutex>;
  struct Call {
    const Request& req;
    Lock& lock;
    std::vector<std::int64_t> ids;  // the IDs in the path, in order
    base::json::Object body;        // the body, for endpoints that read one
  };
  using Handler = Reply (Model::*)(Call&);
  enum EndpointFlags : unsigned {
    Admin = 1,  // only for keys with admin rights
    Body = 2,   // reads a JSON object body, parsed before it runs (none: an empty one)
  };
  struct Endpoint {
    const char* method;
    const char* pattern;  // "{id}" matches a decimal ID
    unsigned flags;       // EndpointFlags
    Handler handler;
  };
  static const std::vector<Endpoint>& endpoints();
  Reply dispatch(const Request& req, Lock& lock);

  // Time and timed work.
  std::chrono::steady_clock::duration scaled(std::chrono::milliseconds nominal) const;
  void after(std::chrono::milliseconds nominal, std::function<void()> step);
  void tickLoop();
  void ambientTick();
  // Waits with the lock released until `done`, the wait's limit or the end
  // of the simulator; returns whether `done` holds.
  bool await(Call& c, const Wait& w, const std::function<bool()>& done);
  void touch(unsigned topics);
  void log(std::string_view level, std::string_view text);
  void reboot(bool resume);

  // Lookups.
  Profile* profile(std::int64_t id);
  Group* group(std::int64_t id);
  Route* route(std::int64_t id);
  std::int64_t profileCount(std::int64_t group) const;
  bool routeInUse(const Route& r) const;
  std::vector<std::string> routeWarnings(const Route& r);
  std::int64_t activeRouteOf(const Group& g) const;
  // The profiles a selection names (IDs, or a group with a name pattern);
  // every profile for an empty selection when `all_when_empty`.
  base::Result<std::vector<std::int64_t>> select(const base::json::Object& body, bool all_when_empty);
  // Work that takes a while: `work` runs after the nominal time and gives
  // the answer's JSON, kept for a request that waits for it.
  std::int64_t queueWork(std::chrono::milliseconds nominal, std::function<std::string()> work);
  // The work's answer once done (waiting as the request allows), else nothing.
  std::optional<std::string> awaitWork(Call& c, const Wait& w, std::int64_t token);

  // The connection.
  void writeStatus(Writer& w);
  Reply statusReply();
  void startProfile(std::int64_t id);
  void stopProfile(std::function<void()> then = {});
  void restartProfile();
  bool settled() const { return state_ == "idle" || state_ == "running"; }
  std::int64_t lowestLatency(std::int64_t group, const std::string& name, std::int64_t max_age,
                             std::string& error);

  // Groups and profiles.
  UpdateResult updateSubscription(std::int64_t group);
  std::string groupResultJson(std::int64_t group, const std::optional<std::string>& update);
  void removeProfiles(const std::vector<std::int64_t>& ids);
  void removeGroup(std::int64_t id);
  // Deletes now, or after stopping the running profile when it is among them.
  Reply deletion(Call& c, const Wait& w, std::int64_t count, bool hits_running, std::function<void()> remove);
  std::string importText(std::int64_t group, const std::string& text);
  std::string importUrl(std::int64_t group, const std::string& url);

  // Tests.
  void finishJob(std::int64_t id);
  Job* job(std::int64_t id);
  std::string jobJson(const Job& j);

  // Connections of the running profile.
  void openConnections();

  // Handlers, one per endpoint.
  Reply getStatus(Call& c);
  Reply putConnection(Call& c);
  Reply deleteConnection(Call& c);
  Reply putModes(Call& c);
  Reply putActiveRoute(Call& c);
  Reply getGroups(Call& c);
  Reply postGroup(Call& c);
  Reply postGroupUpdate(Call& c);
  Reply postGroupsUpdate(Call& c);
  Reply deleteGroup(Call& c);
  Reply getProfiles(Call& c);
  Reply getProfile(Call& c);
  Reply getProfileConfig(Call& c);
  Reply putProfileConfig(Call& c);
  Reply deleteProfiles(Call& c);
  Reply deleteResults(Call& c);
  Reply postImport(Call& c);
  Reply postTest(Call& c);
  Reply getTests(Call& c);
  Reply getTest(Call& c);
  Reply deleteTest(Call& c);
  Reply getRoutes(Call& c);
  Reply getRouteSchema(Call& c);
  Reply getRoute(Call& c);
  Reply postRoute(Call& c);
  Reply putRoute(Call& c);
  Reply deleteRoute(Call& c);
  Reply getSettings(Call& c);
  Reply putSettings(Call& c);
  Reply postRuleSets(Call& c);
  Reply getGeo(Call& c);
  Reply postGeoUpdate(Call& c);
  Reply getWarp(Call& c);
  Reply putWarp(Call& c);
  Reply postWarpRegister(Call& c);
  Reply getLive(Call& c);
  Reply getTraffic(Call& c);
  Reply getConnections(Call& c);
  Reply deleteConnections(Call& c);
  Reply getEvents(Call& c);
  Reply getLogs(Call& c);
  Reply postBackup(Call& c);
  Reply getBackup(Call& c);
  Reply deleteBackup(Call& c);
  Reply postRestore(Call& c);
  Reply getRestore(Call& c);
  Reply putRestore(Call& c);
  Reply applyRestore(Call& c);
  Reply deleteRestore(Call& c);
  Reply postRestart(Call& c);
  Reply postShutdown(Call& c);

  std::string warpJson() const;
  bool statsOn() const;

  struct Backup {
    std::int64_t id = 0;
    std::shared_ptr<const Archive> archive;
    std::vector<std::string> parts;
    std::string sha256;  // empty until hashed
    bool made = false;   // the nominal making time has passed
    bool ready() const { return made && !sha256.empty(); }
  };
  struct Restore {
    std::int64_t id = 0;
    std::int64_t size = 0;
    std::int64_t received = 0;
    std::string sha256;
    std::string state = "receiving";
    base::crypto::Sha256 hash;  // of the bytes received so far
    std::string head;           // the first bytes, enough to inspect
    std::optional<ArchiveInfo> archive;
    std::string error;
  };
  std::string restoreJson(const Restore& r) const;
  void inspectRestore(std::int64_t id);
  void applyParts(const std::vector<std::string>& parts, std::uint64_t seed);

  ModelOptions opt_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // state changed: waiting requests look again
  std::condition_variable tick_;     // a timer was added: the ticker looks again
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stopping_ = false;

  // Switches.
  bool events_ = true;
  bool logs_available_ = true;

  // Ostrel's data and state.
  Data data_;
  std::string instance_;
  std::string state_ = "idle";
  std::int64_t running_ = -1;  // the running profile, -1 when none
  std::uint64_t conn_gen_ = 0; // changes with every start and stop
  bool tun_ = false, system_proxy_ = false, restart_needed_ = false;
  std::int64_t started_at_ = 0;
  std::vector<Job> jobs_;
  std::int64_t next_job_ = 1;
  std::vector<Connection> connections_;
  std::int64_t connections_at_ = 0;  // milliseconds
  std::int64_t next_connection_ = 1;
  std::vector<AppTraffic> apps_;
  std::vector<GeoFile> geo_;
  Warp warp_;
  Logbook logbook_;
  Changes changes_;
  std::chrono::steady_clock::time_point unavailable_until_{};
  std::string unavailable_;  // "restarting" or "exiting" while set
  std::map<std::int64_t, Backup> backups_;
  std::map<std::int64_t, std::unique_ptr<Restore>> restores_;
  std::int64_t next_transfer_ = 1;
  std::map<std::int64_t, std::optional<std::string>> outcomes_;
  std::int64_t next_token_ = 1;
  std::vector<std::future<void>> workers_;  // backups being hashed
  std::atomic<bool> halt_workers_{false};

  base::Context exit_ctx_;
  base::CancelFunc exit_;
  std::thread ticker_;
};

}  // namespace sim
