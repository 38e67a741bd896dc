// Live rates, traffic totals and the connections of the running profile.

#include <cmath>

#include <fmt/format.h>

#include "sim/api_error.hpp"
#include "sim/model.hpp"
#include "sim/rng.hpp"
#include "sim/sim_time.hpp"

namespace sim {

namespace {

// A rate that wanders smoothly with time, so that a chart of it moves.
std::int64_t wander(double base, double t, std::uint64_t salt) {
  // The wave lies between 0.55 − 0.35 − 0.1 = 0.1 and 1.0. The salt shifts the phase, so different
  // series move apart.
  double wave = 0.55 + 0.35 * std::sin(t / 7.0 + static_cast<double>(salt)) + 0.1 * std::sin(t * 1.7 + static_cast<double>(salt) * 3);
  // The noise lies between 0 and 999 / 5000 = 0.1998, and it changes once per whole second because
  // t is truncated.
  auto noise = static_cast<double>(splitmix64(static_cast<std::uint64_t>(t) ^ salt) % 1000) / 5000.0;
  // The result falls between 0.1 and about 1.2 times base. For base 2,400,000 that is 240,000 to
  // about 2,879,520.
  return static_cast<std::int64_t>(base * (wave + noise));
}

struct Site {
  const char* process;
  const char* path;
  const char* domain;
  const char* ip;
  const char* protocol;
  bool proxied;
};

// Each openConnections call appends one connection per entry. An empty process gives a source
// named router.lan, and an empty domain leaves the connection known by IP only.
constexpr Site kSites[] = {
    {"firefox", "/usr/lib/firefox/firefox", "www.youtube.com", "142.250.74.78", "tls", true},
    {"firefox", "/usr/lib/firefox/firefox", "i.ytimg.com", "142.250.74.86", "quic", true},
    {"telegram-desktop", "/usr/bin/telegram-desktop", "", "149.154.167.51", "", true},
    {"spotify", "/usr/share/spotify/spotify", "audio-ak.spotifycdn.com", "23.55.161.9", "tls", true},
    {"steam", "/usr/lib/steam/steam", "steamcommunity.com", "104.92.197.103", "tls", false},
    {"git-remote-https", "/usr/lib/git-core/git-remote-https", "github.com", "140.82.121.4", "tls", true},
    {"chrome", "/opt/google/chrome/chrome", "mail.google.com", "142.250.186.37", "tls", true},
    {"curl", "/usr/bin/curl", "example.com", "93.184.215.14", "http", false},
    {"syncthing", "/usr/bin/syncthing", "", "192.168.1.20", "", false},
    {"discord", "/opt/discord/Discord", "gateway.discord.gg", "162.159.135.234", "tls", true},
    {"", "", "time.cloudflare.com", "162.159.200.1", "ntp", false},
    {"code", "/usr/share/code/code", "marketplace.visualstudio.com", "13.107.42.18", "tls", true},
};

}  // namespace

// Proxy rates are zero unless a profile is running. Direct rates always move, with a smaller base
// when nothing runs.
Reply Model::getLive(Call&) {
  double t = static_cast<double>(wallNowMs()) / 1000.0;
  bool on = state_ == "running";
  std::int64_t down = on ? wander(2'400'000, t, 1) : 0, up = on ? wander(180'000, t, 2) : 0;
  std::int64_t ddown = wander(on ? 150'000 : 40'000, t, 3), dup = wander(on ? 20'000 : 6'000, t, 4);
  return Reply::ok(fmt::format(R"({{"proxy":{{"up":{},"down":{}}},"direct":{{"up":{},"down":{}}}}})", up, down, dup, ddown));
}

// One switch in Ostrel's settings turns both the connection list and the
// traffic totals on or off.
bool Model::statsOn() const { return data_.settings.find("connection_stats")->as_bool().value_or(false); }

Reply Model::getTraffic(Call& c) {
  if (!statsOn()) return Reply::error(409, "stats_disabled", "traffic statistics are off in Ostrel's settings");
  // "by" defaults to profile when absent or empty.
  std::string by = c.req.query.contains("by") ? c.req.query.at("by") : "profile";
  if (by.empty()) by = "profile";
  if (by != "profile" && by != "app") return badRequest(fmt::format("\"by\" must be profile or app, not {}", by));
  auto from = intQuery(c.req.query, "from");
  auto to = intQuery(c.req.query, "to");
  if (!from) return failureReply(from.error());
  if (!to) return failureReply(to.error());
  // The default window is the last 24 hours up to now. When only "to" is given, the window is the
  // day before it.
  std::int64_t end = to->value_or(wallNow()), start = from->value_or(end - 86400);
  if (start > end) return badRequest("\"from\" is after \"to\"");
  // The sample totals cover a month; shorter periods get their share.
  double share = std::min(1.0, static_cast<double>(end - start) / (30.0 * 86400));
  // A 1-day window gives a share of 1/30, so 3,000,000 bytes becomes 100,000. Windows of 30 days
  // or more get the whole total, and an empty window gives 0.
  auto part = [&](std::int64_t n) { return static_cast<std::int64_t>(static_cast<double>(n) * share); };
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("by"), w.value(by);
  w.key("from"), w.value(start);
  w.key("to"), w.value(end);
  w.key("items"), w.begin_array();
  if (by == "profile") {
    for (const auto& p : data_.profiles) {
      // Profiles with no traffic are left out, while every app is listed.
      if (p.traffic_up == 0 && p.traffic_down == 0) continue;
      w.begin_object();
      w.key("id"), w.value(p.id);
      w.key("name"), w.value(p.name);
      w.key("up"), w.value(part(p.traffic_up));
      w.key("down"), w.value(part(p.traffic_down));
      w.end_object();
    }
  } else {
    for (const auto& a : apps_) {
      w.begin_object();
      w.key("name"), w.value(a.name);
      w.key("up"), w.value(part(a.up));
      w.key("down"), w.value(part(a.down));
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
  return Reply::ok(std::move(out));
}

// The RNG seed mixes the option seed with the current millisecond, so each call makes different
// ids and ports. The outbound name comes from the running profile, or is "direct" when there is
// none.
void Model::openConnections() {
  auto now = wallNowMs();
  Rng rng(opt_.seed ^ static_cast<std::uint64_t>(now));
  const Profile* p = profile(running_);
  for (const auto& s : kSites) {
    Connection conn;
    conn.id = fmt::format("{:016x}", rng.next());
    conn.process = s.process;
    conn.process_path = s.path;
    conn.source = fmt::format("127.0.0.1:{}", rng.between(40000, 60999));
    conn.source_name = s.process[0] ? "" : "router.lan";
    // NTP uses port 123; every other entry uses 443.
    conn.destination = fmt::format("{}:{}", s.ip, s.protocol == std::string_view("ntp") ? 123 : 443);
    conn.domain = s.domain;
    // QUIC and NTP entries are UDP; the rest are TCP.
    conn.network = s.protocol == std::string_view("quic") || s.protocol == std::string_view("ntp") ? "udp" : "tcp";
    conn.protocol = s.protocol;
    conn.outbound = s.proxied && p ? p->name : "direct";
    conn.outbound_tag = s.proxied ? "proxy" : "direct";
    conn.rule = s.proxied ? "final" : "rule_set=geosite-private";
    conn.rule_item = s.proxied ? "" : "geosite:private";
    // Each connection is backdated by up to ten minutes.
    conn.created_at = now - rng.between(0, 600'000);
    connections_.push_back(std::move(conn));
  }
  // Each call adds one connection per entry, and the oldest are dropped so the list holds at most
  // 200.
  if (connections_.size() > 200) connections_.erase(connections_.begin(), connections_.end() - 200);
}

// Reading updates the list: open connections get new speeds and larger totals on every call. Every
// third connection by position gets the heavy rates.
Reply Model::getConnections(Call&) {
  if (!statsOn()) return Reply::error(409, "stats_disabled", "connection statistics are off in Ostrel's settings");
  bool on = state_ == "running";
  auto now = wallNowMs();
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("running"), w.value(on);
  // updated_at is 0 only when nothing runs and the list is empty.
  w.key("updated_at"), w.value(on || !connections_.empty() ? now : 0);
  w.key("connections"), w.begin_array();
  std::uint64_t salt = 0;
  for (auto& conn : connections_) {
    salt++;
    if (!conn.closed_at) {
      double t = static_cast<double>(now) / 1000.0;
      conn.download_speed = wander(salt % 3 == 0 ? 900'000 : 30'000, t, salt);
      conn.upload_speed = wander(salt % 3 == 0 ? 40'000 : 4'000, t, salt + 99);
      // Totals grow as age × speed / 1000 / 4, and std::max keeps them from shrinking. At 60,000
      // ms old and 30,000 B/s this gives 450,000.
      conn.download = std::max(conn.download, (now - conn.created_at) * conn.download_speed / 1000 / 4);
      conn.upload = std::max(conn.upload, (now - conn.created_at) * conn.upload_speed / 1000 / 4);
    } else {
      // Closed connections keep their totals but show zero speed.
      conn.download_speed = conn.upload_speed = 0;
    }
    writeConnection(w, conn);
  }
  w.end_array();
  w.end_object();
  return Reply::ok(std::move(out));
}

// "all" wins over "ids". ids is read only when all is false, and the check above makes it present
// in that case.
Reply Model::deleteConnections(Call& c) {
  Fields f(c.body);
  bool all = f.flag("all").value_or(false);
  auto ids = f.texts("ids");
  if (f.error()) return failureReply(*f.error());
  if (!all && !ids) return badRequest("give \"ids\" or \"all\": true");
  std::int64_t closed = 0;
  auto now = wallNowMs();
  for (auto& conn : connections_) {
    if (conn.closed_at) continue;
    if (all || std::find(ids->begin(), ids->end(), conn.id) != ids->end()) {
      conn.closed_at = now;
      closed++;
    }
  }
  // "all" with nothing open still succeeds with 0 closed, while ids that match no open connection
  // get 404.
  if (!all && closed == 0) return notFound("no such open connection");
  return Reply::ok(fmt::format("{{\"closed\":{}}}", closed));
}

}  // namespace sim
