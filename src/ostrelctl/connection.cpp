// Connection commands: status, connect, disconnect, toggle, tun, proxy,
// routes and route.

#include <memory>

#include "ostrel/api.hpp"
#include "ostrelctl/args.hpp"
#include "ostrelctl/commands.hpp"
#include "ostrelctl/show.hpp"
#include "ostrelctl/writers.hpp"
#include "base/text.hpp"

namespace ostrelctl {

namespace {

// A disabled inbound shows "off". An address containing ':' is bracketed, so ::1 on port 1080
// gives "[::1]:1080".
std::string inboundText(const ostrel::Inbound& in) {
  if (!in.Enabled) return "off";
  if (in.Address.find(':') != std::string::npos) return fmt::format("[{}]:{}", in.Address, in.Port);
  return fmt::format("{}:{}", in.Address, in.Port);
}

// A running profile shows as "ID Name (Type)". Otherwise a non-negative LastProfileID gives e.g.
// "none (last: 4)", and a negative one gives plain "none".
std::string profileText(const ostrel::Status& s) {
  if (s.Profile) return fmt::format("{} {} ({})", s.Profile->ID, s.Profile->Name, s.Profile->Type);
  if (s.LastProfileID >= 0) return fmt::format("none (last: {})", s.LastProfileID);
  return "none";
}

// An unset Tun shows "tun (unknown)" and a false one is omitted; with no items at all, list yields
// "none".
std::string capabilitiesText(const ostrel::Capabilities& caps) {
  std::vector<std::string> items;
  if (!caps.Tun)
    items.push_back("tun (unknown)");
  else if (*caps.Tun)
    items.push_back("tun");
  if (caps.KillSwitch) items.push_back("kill switch");
  if (caps.Headless) items.push_back("headless");
  return list(items, "none");
}

// The options stay empty unless no_wait asks for NoWait.
ostrel::Options waitOption(bool no_wait) {
  ostrel::Options opts;
  if (no_wait) opts.push_back(ostrel::NoWait());
  return opts;
}

// Opens the client, runs `call` and shows the status it returns.
template <class F>
base::Status showStatus(cli& c, F&& call) {
  return fetchAndShow(c, call, writeStatus);
}

}  // namespace

// Writes one tab-separated "Key:\tvalue" line per field in a fixed order, each value passed
// through clean. The Tun conflict line appears only when Ostrel reports one.
void writeStatus(Writer& w, const ostrel::Status& s) {
  auto line = [&](std::string_view key, std::string_view value) { out(w, "{}:\t{}\n", key, clean(value)); };
  line("State", s.State);
  line("Profile", profileText(s));
  line("Restart needed", s.RestartNeeded ? "yes" : "no");
  line("Tun", s.Tun ? "on" : "off");
  if (s.TunConflict) line("Tun conflict", *s.TunConflict);
  line("System proxy", s.SystemProxy ? "on" : "off");
  line("Route", fmt::format("{} {}", s.Route.ID, s.Route.Name));
  // A kill-switch error is shown in parentheses after the kill-switch value.
  line("Kill switch", s.KillSwitchError ? fmt::format("{} ({})", s.KillSwitch, *s.KillSwitchError) : s.KillSwitch);
  line("Core", s.Core ? "up" : "down");
  line("Degraded", s.Degraded.empty() ? "no" : s.Degraded);
  line("Inbound", inboundText(s.Inbound));
  line("Capabilities", capabilitiesText(s.Capabilities));
  line("Version", s.Version);
}

// Columns are a '*' for the active route, the ID and the name, with notes appended to the name.
void writeRoutes(Writer& w, const std::vector<ostrel::Route>& routes) {
  if (routes.empty()) {
    out(w, "No routing profiles.\n");
    return;
  }
  out(w, "\tID\tNAME\n");
  for (const auto& r : routes) {
    std::string name = clean(r.Name);
    // The in-use note is added only to routes that are not themselves active.
    if (r.InUse && !r.Active) name += " (in use: the running profile's group uses it)";
    if (r.SourceGroupID >= 0) name += fmt::format(" (from subscription group {})", r.SourceGroupID);
    out(w, "{}\t{}\t{}\n", r.Active ? "*" : "", r.ID, name);
  }
}

base::Status cmdStatus(cli& c, FlagSet& fs, const Args& args) {
  TRY(c.parse(fs, args, 0, 0));
  return showStatus(c, [](ostrel::Client& api, const base::Context& ctx) { return api.Status(ctx); });
}

// group and max_age are shared_ptrs because FlagSet::Var stores a shared FlagValue, and their set_
// records whether they were given. "connect 12" calls Connect(12), while "connect x" is a usage
// error.
base::Status cmdConnect(cli& c, FlagSet& fs, const Args& args) {
  auto group = std::make_shared<optInt>();
  auto max_age = std::make_shared<optDuration>();
  std::string name;
  bool restart = false, no_wait = false;
  fs.Var(group, "group", "best: pick from this group `ID` (default: the group Ostrel shows)");
  fs.String("name", &name, "", "best: pick from the profiles whose names match this `regex`");
  fs.Var(max_age, "max-age",
         "best: retest profiles whose latency result is older than this `duration` (default 1h; 0 retests all)");
  fs.Bool("restart", &restart, false, "restart the profile if it already runs");
  fs.Bool("no-wait", &no_wait, false, "return at once instead of waiting for the profile to start");
  auto pos = c.parse(fs, args, 1, 1);
  TRY(pos);
  const std::string& which = (*pos)[0];
  // This check runs before the ID parse, so "connect 3 --group 1" fails on the flag rather than
  // reaching Ostrel.
  if (which != "best" && (group->set_ || !name.empty() || max_age->set_))
    return base::fail(makeUsageError("--group, --name and --max-age go with connect best", c.cmd));
  long long id = 0;
  if (which != "last" && which != "best" && !parseDecimal(which, id))
    return base::fail(makeUsageError(fmt::format("want a profile ID, last or best, not {}", base::quote(which)), c.cmd));
  ostrel::Options opts = waitOption(no_wait);
  if (restart) opts.push_back(ostrel::Restart());
  // The lambda captures opts by reference and appends MaxAge to it, only on the best path.
  return showStatus(c, [&](ostrel::Client& api, const base::Context& ctx) {
    if (which == "best") {
      if (max_age->set_) opts.push_back(ostrel::MaxAge(max_age->d));
      auto sel = ostrel::SelectGroup(group->set_ ? std::optional<std::int64_t>(group->v) : std::nullopt, name);
      return api.ConnectLowestLatency(ctx, sel, opts);
    }
    if (which == "last") return api.ConnectLast(ctx, opts);
    return api.Connect(ctx, id, opts);
  });
}

base::Status cmdDisconnect(cli& c, FlagSet& fs, const Args& args) {
  bool no_wait = false;
  fs.Bool("no-wait", &no_wait, false, "return at once instead of waiting for the profile to stop");
  TRY(c.parse(fs, args, 0, 0));
  return showStatus(c, [&](ostrel::Client& api, const base::Context& ctx) {
    return api.Disconnect(ctx, waitOption(no_wait));
  });
}

// Reads the status first: an idle or stopping state reconnects the last profile, and any other
// state disconnects.
base::Status cmdToggle(cli& c, FlagSet& fs, const Args& args) {
  bool no_wait = false;
  fs.Bool("no-wait", &no_wait, false, "return at once instead of waiting for the change");
  TRY(c.parse(fs, args, 0, 0));
  return showStatus(c, [&](ostrel::Client& api, const base::Context& ctx) -> base::Result<ostrel::Status> {
    auto now = api.Status(ctx);
    if (!now) return now;
    if (now->State == "idle" || now->State == "stopping") return api.ConnectLast(ctx, waitOption(no_wait));
    return api.Disconnect(ctx, waitOption(no_wait));
  });
}

namespace {

// tun and proxy: `set` puts the wanted value into a Modes record, `get`
// reads the current one from a status.
base::Status switchMode(cli& c, FlagSet& fs, const Args& args, void (*set)(ostrel::Modes&, bool),
                        bool (*get)(const ostrel::Status&)) {
  bool no_wait = false;
  fs.Bool("no-wait", &no_wait, false, "return at once instead of waiting for a restart");
  auto pos = c.parse(fs, args, 1, 1);
  TRY(pos);
  const std::string& want = (*pos)[0];
  if (want != "on" && want != "off" && want != "toggle")
    return base::fail(makeUsageError(fmt::format("want on, off or toggle, not {}", base::quote(want)), c.cmd));
  return showStatus(c, [&](ostrel::Client& api, const base::Context& ctx) -> base::Result<ostrel::Status> {
    bool value = want == "on";
    if (want == "toggle") {
      auto now = api.Status(ctx);
      if (!now) return now;
      value = !get(*now);
    }
    ostrel::Modes modes;
    set(modes, value);
    return api.SetModes(ctx, modes, waitOption(no_wait));
  });
}

}  // namespace

// The capture-less lambdas convert to the plain function pointers that switchMode takes.
base::Status cmdTun(cli& c, FlagSet& fs, const Args& args) {
  return switchMode(
      c, fs, args, [](ostrel::Modes& m, bool v) { m.Tun = v; }, [](const ostrel::Status& s) { return s.Tun; });
}

base::Status cmdProxy(cli& c, FlagSet& fs, const Args& args) {
  return switchMode(
      c, fs, args, [](ostrel::Modes& m, bool v) { m.SystemProxy = v; },
      [](const ostrel::Status& s) { return s.SystemProxy; });
}

base::Status cmdRoutes(cli& c, FlagSet& fs, const Args& args) {
  TRY(c.parse(fs, args, 0, 0));
  return fetchAndShow(
      c, [](ostrel::Client& api, const base::Context& ctx) { return api.Routes(ctx); },
      writeRoutes);
}

// The ID text goes through c.id, which can fail before any request is made.
base::Status cmdRoute(cli& c, FlagSet& fs, const Args& args) {
  bool no_wait = false;
  fs.Bool("no-wait", &no_wait, false, "return at once instead of waiting for a restart");
  auto pos = c.parse(fs, args, 1, 1);
  TRY(pos);
  auto id = c.id((*pos)[0]);
  TRY(id);
  return showStatus(c, [&](ostrel::Client& api, const base::Context& ctx) {
    return api.SetRoute(ctx, *id, waitOption(no_wait));
  });
}

}  // namespace ostrelctl
