/*
 * Implements the simulator's core: construction builds sample data and starts a ticker thread, and
 * each request goes through `handle`, which takes the single mutex and hands it to `dispatch`.
 * `dispatch` matches the path against the endpoint table and calls a handler member with a `Call`
 * that carries the lock. Timed work is queued with `after` into `timers_`, which `tickLoop` runs
 * under the same lock before waking waiting requests through `changed_`. `await` and `awaitWork`
 * let a handler wait with the lock released. `reboot` resets the per-run state that a restart
 * starts again.
 */
#include "sim/model.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "sim/api_error.hpp"
#include "sim/data.hpp"
#include "sim/rng.hpp"
#include "sim/sim_time.hpp"

namespace sim {

namespace {

// Gives each run an instance ID as the hex of 8 random bytes.
std::string newInstance() {
  std::array<std::uint8_t, 8> b;
  base::crypto::random_bytes(b);
  return base::crypto::hex(b);
}

// Empty segments are dropped, so "/v1//routes/" splits to ["v1", "routes"], the same as
// "/v1/routes".
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Matches the path against a pattern, collecting the IDs.
bool matches(const std::vector<std::string>& path, std::string_view pattern, std::vector<std::int64_t>& ids) {
  // The pattern is split on every call; segment counts must be equal, so "/v1/routes" never
  // matches "/v1/routes/{id}". `ids` may keep a failed match's partial IDs, but only a successful
  // match's IDs are used.
  auto pat = splitPath(pattern);
  if (pat.size() != path.size()) return false;
  ids.clear();
  for (std::size_t i = 0; i < pat.size(); i++) {
    if (pat[i] == "{id}") {
      // For "/v1/routes/12" against "/v1/routes/{id}", `ids` becomes [12]; a segment that parseId
      // rejects fails this pattern, and the caller tries the next entry.
      auto id = parseId(path[i]);
      if (!id) return false;
      ids.push_back(*id);
    } else if (pat[i] != path[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Model::Model() : Model(ModelOptions{}) {}

Model::Model(ModelOptions options) : opt_(options), logbook_(options.log_capacity) {
  // `scaled` divides durations by the speed, so zero or a negative speed would give unusable timer
  // deadlines.
  if (opt_.speed <= 0) opt_.speed = 1;
  // `exit_` cancels `exit_ctx_`, which `exitContext` hands out.
  std::tie(exit_ctx_, exit_) = base::with_cancel(base::Context::background());
  auto now = wallNow();
  data_ = sampleData(opt_.seed, now);
  jobs_ = sampleJobs(data_, now);
  // New test jobs get IDs after the sampled ones, e.g. 3 sampled jobs means the next one is 4.
  next_job_ = static_cast<std::int64_t>(jobs_.size()) + 1;
  apps_ = sampleApps(opt_.seed);
  geo_ = sampleGeoFiles(now);
  warp_.configured["wireguard"] = true;
  warp_.terms_accepted = true;
  {
    std::lock_guard lock(mu_);
    // `reboot` fills the run's state and logs, and it needs `mu_`; clearing `unavailable_`
    // afterwards keeps the first requests from being answered "restarting".
    reboot(false);
    unavailable_.clear();
  }
  // Started last, once all state exists; the thread takes `mu_` itself.
  ticker_ = std::thread([this] { tickLoop(); });
}

Model::~Model() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so the ticker and waiting requests see it after the notifications below;
    // `halt_workers_` makes the background hashing stop early.
    stopping_ = true;
    halt_workers_ = true;
  }
  tick_.notify_all();
  changed_.notify_all();
  ticker_.join();
  workers_.clear();  // waits for the hashing threads, which stop early
}

void Model::setAdmin(bool admin) {
  std::lock_guard lock(mu_);
  opt_.admin = admin;
}

void Model::setEvents(bool available) {
  std::lock_guard lock(mu_);
  events_ = available;
}

void Model::logBurst(std::size_t lines) {
  std::lock_guard lock(mu_);
  // Lines are numbered from 1, so `lines` == 0 logs nothing; each line also wakes waiters through
  // `log`.
  for (std::size_t i = 1; i <= lines; ++i) log("INFO", fmt::format("burst line {} of {}", i, lines));
}

void Model::setLogsAvailable(bool available) {
  std::lock_guard lock(mu_);
  logs_available_ = available;
  changed_.notify_all();
}

std::string Model::instance() {
  std::lock_guard lock(mu_);
  return instance_;
}

Reply Model::handle(const Request& req) {
  // Registered before the lock is taken: the callback takes it, and a
  // request whose simulator stops must stop waiting.
  base::Registration woken = req.ctx.on_done([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  // A `unique_lock`, so handlers and `await` can release and retake it.
  Lock lock(mu_);
  Reply r = dispatch(req, lock);
  lock.unlock();
  return r;
}

const std::vector<Model::Endpoint>& Model::endpoints() {
  // The first entry whose pattern and method both match wins. A pattern match with the wrong
  // method only marks the path as known, which turns a 404 into a 405.
  static const std::vector<Endpoint> kTable{
      {"GET", "/v1/status", 0, &Model::getStatus},
      {"PUT", "/v1/connection", Body, &Model::putConnection},
      {"DELETE", "/v1/connection", Body, &Model::deleteConnection},
      {"PUT", "/v1/modes", Body, &Model::putModes},
      {"GET", "/v1/routes", 0, &Model::getRoutes},
      {"POST", "/v1/routes", Admin | Body, &Model::postRoute},
      {"PUT", "/v1/routes/active", Body, &Model::putActiveRoute},
      {"GET", "/v1/routes/schema", 0, &Model::getRouteSchema},
      {"GET", "/v1/routes/{id}", 0, &Model::getRoute},
      {"PUT", "/v1/routes/{id}", Admin | Body, &Model::putRoute},
      {"DELETE", "/v1/routes/{id}", Admin, &Model::deleteRoute},
      {"GET", "/v1/groups", 0, &Model::getGroups},
      {"POST", "/v1/groups", Admin | Body, &Model::postGroup},
      {"POST", "/v1/groups/update", Admin | Body, &Model::postGroupsUpdate},
      {"POST", "/v1/groups/{id}/update", Admin | Body, &Model::postGroupUpdate},
      {"DELETE", "/v1/groups/{id}", Admin | Body, &Model::deleteGroup},
      {"GET", "/v1/profiles", 0, &Model::getProfiles},
      {"DELETE", "/v1/profiles", Admin | Body, &Model::deleteProfiles},
      {"GET", "/v1/profiles/{id}", 0, &Model::getProfile},
      {"GET", "/v1/profiles/{id}/config", Admin, &Model::getProfileConfig},
      {"PUT", "/v1/profiles/{id}/config", Admin | Body, &Model::putProfileConfig},
      {"DELETE", "/v1/results", Body, &Model::deleteResults},
      {"POST", "/v1/import", Admin | Body, &Model::postImport},
      {"GET", "/v1/tests", 0, &Model::getTests},
      {"POST", "/v1/tests", Body, &Model::postTest},
      {"GET", "/v1/tests/{id}", 0, &Model::getTest},
      {"DELETE", "/v1/tests/{id}", 0, &Model::deleteTest},
      {"GET", "/v1/stats/live", 0, &Model::getLive},
      {"GET", "/v1/stats/traffic", 0, &Model::getTraffic},
      {"GET", "/v1/connections", Admin, &Model::getConnections},
      {"DELETE", "/v1/connections", Admin | Body, &Model::deleteConnections},
      {"GET", "/v1/settings", Admin, &Model::getSettings},
      {"PUT", "/v1/settings", Admin | Body, &Model::putSettings},
      {"POST", "/v1/rule-sets/update", Admin | Body, &Model::postRuleSets},
      {"GET", "/v1/geo-assets", Admin, &Model::getGeo},
      {"POST", "/v1/geo-assets/update", Admin | Body, &Model::postGeoUpdate},
      {"GET", "/v1/warp", 0, &Model::getWarp},
      {"PUT", "/v1/warp", Admin | Body, &Model::putWarp},
      {"POST", "/v1/warp/register", Admin | Body, &Model::postWarpRegister},
      {"GET", "/v1/events", 0, &Model::getEvents},
      {"GET", "/v1/logs", Admin, &Model::getLogs},
      {"POST", "/v1/backups", Admin | Body, &Model::postBackup},
      {"GET", "/v1/backups/{id}", Admin, &Model::getBackup},
      {"DELETE", "/v1/backups/{id}", Admin, &Model::deleteBackup},
      {"POST", "/v1/restores", Admin | Body, &Model::postRestore},
      {"GET", "/v1/restores/{id}", Admin, &Model::getRestore},
      {"PUT", "/v1/restores/{id}", Admin, &Model::putRestore},
      {"POST", "/v1/restores/{id}/apply", Admin | Body, &Model::applyRestore},
      {"DELETE", "/v1/restores/{id}", Admin, &Model::deleteRestore},
      {"POST", "/v1/restart", Admin, &Model::postRestart},
      {"POST", "/v1/shutdown", Admin, &Model::postShutdown},
  };
  return kTable;
}

Reply Model::dispatch(const Request& req, Lock& lock) {
  // "exiting" refuses every request from then on; "restarting" refuses only until
  // `unavailable_until_`, after which the mark is cleared below.
  if (!unavailable_.empty() && (unavailable_ == "exiting" || std::chrono::steady_clock::now() < unavailable_until_))
    return Reply::error(503, unavailable_,
                        unavailable_ == "exiting" ? "Ostrel is shutting down" : "Ostrel is restarting");
  unavailable_.clear();
  auto path = splitPath(req.path);
  std::vector<std::int64_t> ids;
  bool known = false;
  // For GET /v1/connection, the PUT and DELETE entries match the path but not the method, so the
  // loop ends with `known` set and answers 405.
  for (const auto& e : endpoints()) {
    if (!matches(path, e.pattern, ids)) continue;
    known = true;
    if (req.method != e.method) continue;
    // The admin check comes before the body is parsed, so a non-admin key gets 403 even when its
    // body is malformed.
    if ((e.flags & Admin) && !opt_.admin)
      return Reply::error(403, "forbidden", "this API key has no admin rights on Ostrel");
    Call c{req, lock, std::move(ids), {}};
    if (e.flags & Body) {
      auto body = parseBody(req.body);
      if (!body) return failureReply(body.error());
      c.body = std::move(*body);
    }
    // Calls the handler member on this model; the lock is still held.
    return (this->*e.handler)(c);
  }
  if (known) return Reply::error(405, "method_not_allowed", fmt::format("{} is not allowed on {}", req.method, req.path));
  return Reply::error(404, "not_found", fmt::format("no such API path: {}", req.path));
}

// For example, at speed 10 a nominal 500 ms becomes 50 ms; the cast truncates to the clock's tick.
std::chrono::steady_clock::duration Model::scaled(std::chrono::milliseconds nominal) const {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(nominal / opt_.speed);
}

void Model::after(std::chrono::milliseconds nominal, std::function<void()> step) {
  // The caller must hold `mu_`. Equal deadlines are allowed by the multimap. Waking the ticker
  // lets it shorten its wait when the new timer is due sooner.
  timers_.emplace(std::chrono::steady_clock::now() + scaled(nominal), std::move(step));
  tick_.notify_one();
}

// Steps run with `mu_` held, so a step must not lock it again.
void Model::tickLoop() {
  Lock lock(mu_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    bool ran = false;
    while (!timers_.empty() && timers_.begin()->first <= now) {
      // The step is moved out and erased before it runs, because a step may add timers, or clear
      // them all, as `reboot` does.
      auto step = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      step();
      ran = true;
    }
    if (ran) changed_.notify_all();
    // With no timers the ticker sleeps until `after` or the destructor notifies it.
    if (timers_.empty())
      tick_.wait(lock);
    else
      tick_.wait_until(lock, timers_.begin()->first);
  }
}

bool Model::await(Call& c, const Wait& w, const std::function<bool()>& done) {
  // A request that does not wait gets one check, without releasing the lock.
  if (!w.wait) return done();
  auto deadline = std::chrono::steady_clock::now() + w.limit;
  while (!done()) {
    // Cancellation wakes this loop through the callback that `handle` registers on the request's
    // context.
    if (c.req.ctx.done() || stopping_) return false;
    // On timeout the condition is checked once more, so work that finished just at the deadline
    // still counts.
    if (changed_.wait_until(c.lock, deadline) == std::cv_status::timeout) return done();
  }
  return true;
}

std::int64_t Model::queueWork(std::chrono::milliseconds nominal, std::function<std::string()> work) {
  auto token = next_token_++;
  // An empty entry marks the work as pending.
  outcomes_[token];
  after(nominal, [this, token, work = std::move(work)] {
    std::string result = work();
    // The entry may be gone: a request that stopped waiting takes it away, and the late result is
    // then dropped.
    if (auto it = outcomes_.find(token); it != outcomes_.end()) it->second = std::move(result);
  });
  return token;
}

std::optional<std::string> Model::awaitWork(Call& c, const Wait& w, std::int64_t token) {
  // Done once the entry holds a value or has been removed.
  await(c, w, [&] { auto it = outcomes_.find(token); return it == outcomes_.end() || it->second.has_value(); });
  auto it = outcomes_.find(token);
  if (it == outcomes_.end()) return std::nullopt;  // lost to a restart
  auto result = std::move(it->second);
  // The entry is removed even while pending, so only one request gets the answer, and a request
  // that stops waiting gives it up.
  outcomes_.erase(it);
  return result;
}

void Model::touch(unsigned topics) {
  changes_.touch(topics);
  changed_.notify_all();
}

void Model::log(std::string_view level, std::string_view text) {
  // Standard ANSI colours: red for ERROR, yellow for WARN, grey for DEBUG and cyan otherwise.
  std::string_view colour = level == "ERROR" ? "31" : level == "WARN" ? "33" : level == "DEBUG" ? "90" : "36";
  auto now = wallNow();
  // The bracket holds the time since this run started, zero-padded to four digits, e.g. 7 becomes
  // "0007".
  logbook_.add(now, fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {}", colour, level, now - started_at_, text));
  changed_.notify_all();
}

// A new run of Ostrel: new instance, cursors and log start again, the
// connection starts idle (or resumes the profile that ran).
void Model::reboot(bool resume) {
  // Read before `running_` is reset below.
  std::int64_t resumed = resume ? running_ : -1;
  instance_ = newInstance();
  started_at_ = wallNow();
  // Drops all pending steps, the ambient chain included, which is restarted at the end.
  timers_.clear();
  conn_gen_++;
  state_ = "idle";
  running_ = -1;
  restart_needed_ = false;
  connections_.clear();
  connections_at_ = 0;
  // Finished jobs survive a restart; running ones are removed.
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.state == "running"; }),
              jobs_.end());
  backups_.clear();
  restores_.clear();
  // Finished work keeps its answer for the request that waits for it; work
  // that has not run is dropped with its timer.
  std::erase_if(outcomes_, [](const auto& o) { return !o.second.has_value(); });
  logbook_.reset();
  changes_.reset();
  unavailable_ = "restarting";
  // The default 300 ms pause at speed 10 refuses requests for 30 ms.
  unavailable_until_ = std::chrono::steady_clock::now() + scaled(opt_.restart_pause);
  log("INFO", fmt::format("Ostrel {} starting, instance {}", kVersion, instance_));
  log("INFO", "api: control API listening");
  log("INFO", fmt::format("geo: {} present", geo_.front().name));
  // Resumes only if the profile still exists.
  if (resumed >= 0 && profile(resumed)) startProfile(resumed);
  after(std::chrono::milliseconds(1000), [this] { ambientTick(); });
  changed_.notify_all();
}

void Model::ambientTick() {
  // Seeding from the last log sequence and the seed makes the generated lines repeat for the same
  // seed and log history.
  Rng rng(static_cast<std::uint64_t>(logbook_.lastSeq()) ^ opt_.seed);
  static constexpr std::array<const char*, 10> kSites{
      "www.google.com:443",   "github.com:443",        "api.telegram.org:443", "www.youtube.com:443",
      "i.ytimg.com:443",      "open.spotify.com:443",  "discord.com:443",      "steamcommunity.com:443",
      "registry.npmjs.org:443", "update.code.visualstudio.com:443"};
  if (state_ == "running") {
    const Profile* p = profile(running_);
    log("INFO", fmt::format("[{} {}ms] outbound/{}[proxy]: outbound connection to {}", rng.between(100000, 999999),
                            rng.between(0, 90), p ? p->type : "direct", kSites[rng.next() % kSites.size()]));
    // Looked up again for a non-const pointer, so that its traffic counters can be raised.
    if (Profile* rp = profile(running_)) {
      rp->traffic_down += rng.between(20'000, 900'000);
      rp->traffic_up += rng.between(2'000, 90'000);
    }
  } else {
    static constexpr std::array<const char*, 4> kIdle{
        "router: default interface wlan0, index 3", "dns: cache cleaned", "ntp: skipped, NTP is off",
        "subscription: nothing due for an update"};
    log(rng.chance(10) ? "DEBUG" : "INFO", kIdle[rng.next() % kIdle.size()]);
  }
  // Reschedules itself, so there is one ambient line per nominal second for as long as the run
  // lasts.
  after(std::chrono::milliseconds(1000), [this] { ambientTick(); });
}

// Linear search, null when absent. The pointer is valid only while `data_.profiles` is not
// resized.
Profile* Model::profile(std::int64_t id) {
  for (auto& p : data_.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

Group* Model::group(std::int64_t id) {
  for (auto& g : data_.groups)
    if (g.id == id) return &g;
  return nullptr;
}

Route* Model::route(std::int64_t id) {
  for (auto& r : data_.routes)
    if (r.id == id) return &r;
  return nullptr;
}

std::int64_t Model::profileCount(std::int64_t g) const {
  return std::count_if(data_.profiles.begin(), data_.profiles.end(), [&](const Profile& p) { return p.group == g; });
}

std::int64_t Model::activeRouteOf(const Group& g) const {
  // A negative `route_id` means the group follows the global active route.
  return g.route_id >= 0 ? g.route_id : data_.active_route;
}

bool Model::routeInUse(const Route& r) const {
  // Any state other than "idle", including starting or stopping, counts as connected. The route is
  // in use only if it is the effective route of the running profile's group.
  if (state_ == "idle") return false;
  for (const auto& p : data_.profiles)
    if (p.id == running_)
      for (const auto& g : data_.groups)
        if (g.id == p.group) return activeRouteOf(g) == r.id;
  return false;
}

}  // namespace sim
