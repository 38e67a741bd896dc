// The connection: status, starting and stopping profiles, modes and the
// active routing profile.

#include <fmt/format.h>

#include "sim/api_error.hpp"
#include "sim/data.hpp"
#include "sim/model.hpp"
#include "sim/name_pattern.hpp"
#include "sim/sim_time.hpp"

namespace sim {

namespace {
// Simulated delays: a start or restart stays "connecting" for kStarting before its timer sets
// "running", and a stop stays "stopping" for kStopping before its timer sets "idle".
constexpr std::chrono::milliseconds kStarting{300};
constexpr std::chrono::milliseconds kStopping{200};
}  // namespace

// Builds the status object that statusReply wraps. putConnection, deleteConnection, putModes and
// putActiveRoute all return it after their wait, so it shows the state at the moment the wait
// ended.
void Model::writeStatus(Writer& w) {
  const auto& s = data_.settings;
  auto setting = [&](const char* k) { return s.find(k); };
  w.begin_object();
  w.key("state"), w.value(state_);
  w.key("profile");
  // While idle the profile is written as null without a lookup. In any other state the running
  // profile is written with its running flag set, or null if running_ names no profile.
  if (const Profile* p = state_ == "idle" ? nullptr : profile(running_))
    writeProfile(w, *p, true);
  else
    w.null();
  w.key("last_profile_id"), w.value(data_.last_profile);
  w.key("tun"), w.value(tun_);
  w.key("system_proxy"), w.value(system_proxy_);
  w.key("tun_conflict"), w.null();
  w.key("route");
  if (Route* r = route(data_.active_route))
    writeRoute(w, *r, true, routeInUse(*r));
  else
    w.null();
  // A missing kill_switch setting, or one that is not a boolean, reads as "off".
  bool kill = setting("kill_switch") && setting("kill_switch")->as_bool().value_or(false);
  w.key("kill_switch"), w.value(kill ? "armed" : "off");
  w.key("kill_switch_error"), w.null();
  // "core" is true in every state but idle, so it is also true while connecting and stopping.
  w.key("core"), w.value(state_ != "idle");
  w.key("inbound"), w.begin_object();
  // Unlike kill_switch, the three inbound settings are dereferenced without a presence check, so
  // data_.settings must hold them.
  w.key("enabled"), w.value(setting("inbound_enabled")->as_bool().value_or(false));
  w.key("address"), w.value(*setting("inbound_address"));
  w.key("port"), w.value(*setting("inbound_port"));
  w.end_object();
  w.key("version"), w.value(kVersion);
  w.key("capabilities"), w.begin_object();
  w.key("tun"), w.value(true);
  w.key("kill_switch"), w.value(true);
  w.key("headless"), w.value(true);
  w.end_object();
  w.key("restart_needed"), w.value(restart_needed_);
  w.key("degraded"), w.value("");
  w.end_object();
}

Reply Model::statusReply() {
  std::string out;
  Writer w(out);
  writeStatus(w);
  return Reply::ok(std::move(out));
}

Reply Model::getStatus(Call&) { return statusReply(); }

void Model::startProfile(std::int64_t id) {
  // Bumping conn_gen_ makes every timer queued by an earlier start, restart or stop see a stale
  // generation. Those timers then leave the state alone.
  auto gen = ++conn_gen_;
  state_ = "connecting";
  running_ = id;
  restart_needed_ = false;
  // last_profile is recorded at once, before the start completes, so "select":"last" finds it even
  // if this start is later cancelled.
  data_.last_profile = id;
  const Profile* p = profile(id);
  log("INFO", fmt::format("core: starting profile {} \"{}\" ({})", id, p ? p->name : "", p ? p->type : ""));
  touch(Status | Profiles);
  after(kStarting, [this, gen] {
    // Only completes this start if no later start, restart, stop or removal of the running profile
    // has bumped conn_gen_ in the meantime.
    if (gen != conn_gen_) return;
    state_ = "running";
    openConnections();
    log("INFO", "core: started, inbound/mixed[mixed-in]: tcp server started");
    touch(Status);
  });
}

void Model::restartProfile() {
  // Does nothing when idle or stopping, so callers can call it unconditionally. It keeps running_
  // and goes back through "connecting".
  if (state_ == "idle" || state_ == "stopping") return;
  auto gen = ++conn_gen_;
  state_ = "connecting";
  restart_needed_ = false;
  log("INFO", "core: restarting the running profile");
  touch(Status);
  after(kStarting, [this, gen] {
    if (gen != conn_gen_) return;
    state_ = "running";
    openConnections();
    touch(Status);
  });
}

// `then` runs once the profile has stopped, even if another start came in
// between: it finishes what the stop was asked for.
void Model::stopProfile(std::function<void()> then) {
  // When already idle, then runs synchronously before stopProfile returns, so deletion sees the
  // removal done before it waits.
  if (state_ == "idle") {
    if (then) then();
    return;
  }
  auto gen = ++conn_gen_;
  state_ = "stopping";
  log("INFO", "core: stopping");
  touch(Status);
  after(kStopping, [this, gen, then = std::move(then)] {
    // Only the latest generation moves to idle. If a start began during the stop, the new start's
    // state is kept, yet then still runs below.
    if (gen == conn_gen_) {
      state_ = "idle";
      running_ = -1;
      restart_needed_ = false;
      // Connections still open get the current wall-clock time as closed_at; already closed ones
      // keep theirs.
      for (auto& c : connections_)
        if (!c.closed_at) c.closed_at = wallNowMs();
      log("INFO", "core: stopped");
      touch(Status | Profiles);
    }
    if (then) then();
  });
}

std::int64_t Model::lowestLatency(std::int64_t g, const std::string& name, std::int64_t max_age,
                                  std::string& error) {
  // Returns the ID of the profile in group g with the smallest positive latency among those whose
  // name matches the pattern; an empty name matches all. It returns -1 with error set when the
  // pattern is invalid or no profile has a positive latency.
  auto re = namePattern(name);
  if (!re) {
    error = re.error().text();
    return -1;
  }
  auto now = wallNow();
  std::int64_t best = -1, best_ms = 0;
  bool retested = false;
  for (auto& p : data_.profiles) {
    if (p.group != g || (!name.empty() && !std::regex_search(p.name, *re))) continue;
    // A profile is re-measured when it was never measured or its measurement is older than
    // max_age. Example: now 10000, max_age 3600: latency_at 6000 is re-measured, 7000 is kept.
    if (p.latency_ms == 0 || p.latency_at < now - max_age) {
      // Each profile gets its own seed, opt_.seed plus its ID.
      measureLatency(p, opt_.seed + static_cast<std::uint64_t>(p.id), now);
      retested = true;
    }
    // A latency of zero after measuring counts as failing the test. The strict comparison keeps
    // the earlier profile on a tie.
    if (p.latency_ms > 0 && (best < 0 || p.latency_ms < best_ms)) best = p.id, best_ms = p.latency_ms;
  }
  // Profiles is only touched when at least one latency was re-measured.
  if (retested) touch(Profiles);
  if (best < 0) error = fmt::format("no profile of group {} passed the latency test", g);
  return best;
}

Reply Model::putConnection(Call& c) {
  Fields f(c.body);
  auto id = f.num("profile");
  auto how = f.text("select");
  auto g = f.num("group");
  auto name = f.text("name");
  auto max_age = f.num("max_age");
  bool restart = f.flag("restart").value_or(false);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  std::int64_t target = -1;
  // An explicit "profile" wins over "select". Without either, the request is rejected below.
  if (id) {
    if (!profile(*id)) return notFound(fmt::format("no profile {}", *id));
    target = *id;
  } else if (how == "last") {
    if (!profile(data_.last_profile)) return Reply::error(409, "no_profile", "no profile has run yet");
    target = data_.last_profile;
  } else if (how == "lowest_latency") {
    // Without "group", the shown group is searched. The default max_age passed on is 3600.
    std::int64_t from = g.value_or(data_.shown_group);
    if (!group(from)) return notFound(fmt::format("no group {}", from));
    std::string error;
    target = lowestLatency(from, name.value_or(""), max_age.value_or(3600), error);
    if (target < 0)
      return error.starts_with("\"name\"") ? badRequest(error) : Reply::error(409, "no_profile", error);
  } else {
    return badRequest(how ? fmt::format("unknown \"select\": {}", *how) : "give \"profile\" or \"select\"");
  }
  // The target is already running or connecting, so it is only restarted when asked. A target that
  // is stopping or idle is started afresh; its new generation keeps a pending stop from setting
  // idle.
  if (running_ == target && state_ != "stopping" && state_ != "idle") {
    if (restart) restartProfile();
  } else {
    startProfile(target);
  }
  // The wait is bounded by the client's Wait, so the returned status may still say connecting.
  await(c, w, [this] { return settled(); });
  return statusReply();
}

Reply Model::deleteConnection(Call& c) {
  Fields f(c.body);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  // Stopping when idle is a no-op, so the reply is simply the idle status.
  stopProfile();
  await(c, w, [this] { return settled(); });
  return statusReply();
}

Reply Model::putModes(Call& c) {
  Fields f(c.body);
  auto tun = f.flag("tun");
  auto proxy = f.flag("system_proxy");
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  // Enabling the system proxy requires the inbound. The check runs before any mode changes, so a
  // rejected request changes neither mode.
  if (proxy.value_or(false) && !data_.settings.find("inbound_enabled")->as_bool().value_or(false))
    return Reply::error(409, "inbound_disabled", "the system proxy needs the mixed inbound, which is off");
  // Only a real change of tun restarts the profile; a system proxy change never does.
  // restartProfile itself does nothing when idle or stopping.
  bool tun_changed = tun && *tun != tun_;
  if (tun) tun_ = *tun;
  if (proxy) system_proxy_ = *proxy;
  if (tun_changed) {
    log("INFO", fmt::format("tun: turned {}", tun_ ? "on" : "off"));
    restartProfile();
  }
  touch(Status);
  await(c, w, [this] { return settled(); });
  return statusReply();
}

Reply Model::putActiveRoute(Call& c) {
  Fields f(c.body);
  auto id = f.num("id");
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  if (!id) return badRequest("give the routing profile's \"id\"");
  if (!route(*id)) return notFound(fmt::format("no routing profile {}", *id));
  // Choosing the already active route changes nothing and logs nothing.
  if (data_.active_route != *id) {
    bool affects = false;
    if (const Profile* p = profile(running_))
      if (const Group* g = group(p->group)) affects = g->route_id < 0;
    data_.active_route = *id;
    log("INFO", fmt::format("router: routing profile {} \"{}\" is active", *id, route(*id)->name));
    if (affects) restartProfile();
    touch(Status);
  }
  await(c, w, [this] { return settled(); });
  return statusReply();
}

}  // namespace sim
