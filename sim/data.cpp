/*
 * Builds the sample installation, along with pseudo-random test results, subscription downloads,
 * per-program traffic and a job history. Every value comes from a seed, a URL hash or a fixed
 * list, so the same seed and time give the same data. sampleData adds groups through addGroup,
 * which numbers groups and profiles from the Data counters in call order. It then appends the
 * selector profile, draws results with the measure functions, and attaches routes and settings.
 */
#include "sim/data.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "sim/rng.hpp"
#include "sim/routes.hpp"

namespace sim {

namespace {

// measureIp matches a profile to a place by finding the city in the profile's name.
struct Place {
  const char* flag;
  const char* country;  // ISO code, as the ip test reports it
  const char* city;
};

constexpr std::array<Place, 14> kPlaces{{
    {"🇩🇪", "DE", "Frankfurt"},   {"🇳🇱", "NL", "Amsterdam"}, {"🇫🇮", "FI", "Helsinki"},
    {"🇸🇪", "SE", "Stockholm"},   {"🇬🇧", "GB", "London"},    {"🇫🇷", "FR", "Paris"},
    {"🇺🇸", "US", "New York"},    {"🇺🇸", "US", "Los Angeles"}, {"🇯🇵", "JP", "Tokyo"},
    {"🇸🇬", "SG", "Singapore"},   {"🇹🇷", "TR", "Istanbul"},  {"🇵🇱", "PL", "Warsaw"},
    {"🇨🇦", "CA", "Toronto"},     {"🇰🇿", "KZ", "Almaty"},
}};

constexpr std::array<const char*, 6> kSubscriptionTypes{"vless", "vmess", "trojan", "shadowsocks",
                                                        "hysteria2", "tuic"};

// Turns a city into a host label: "New York" becomes "newyork". Only spaces are removed.
std::string lowerNoSpace(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Profile made(std::string name, std::string type, std::string address) {
  Profile p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.address = std::move(address);
  return p;
}

// IDs come from the Data counters in call order, and each profile gets the new group's ID before
// it is appended.
void addGroup(Data& d, Group g, std::vector<Profile> profiles) {
  g.id = d.next_group++;
  for (auto& p : profiles) {
    p.id = d.next_profile++;
    p.group = g.id;
    d.profiles.push_back(std::move(p));
  }
  d.groups.push_back(std::move(g));
}

// Results as a user who has run tests now and then would have them.
void sampleResults(Data& d, std::uint64_t seed, std::int64_t now) {
  // One sequence is shared by all profiles in list order, so adding or removing a profile shifts
  // the draws of every profile after it.
  Rng rng(seed ^ 0x5eed);
  for (auto& p : d.profiles) {
    std::int64_t when = now - rng.between(600, 86400 * 3);
    // The measure seeds add the profile ID, so each profile's results stay fixed even when the
    // draws above shift.
    if (rng.chance(80)) measureLatency(p, seed + static_cast<std::uint64_t>(p.id), when);
    if (rng.chance(45)) measureIp(p, seed + static_cast<std::uint64_t>(p.id));
    if (rng.chance(25)) measureSpeed(p, seed + static_cast<std::uint64_t>(p.id));
    if (rng.chance(50)) {
      // Down traffic is drawn in whole MiB between 2 and 9000, and up is a 5th to a 30th of it.
      p.traffic_down = rng.between(2, 9000) * 1024 * 1024;
      p.traffic_up = p.traffic_down / rng.between(5, 30);
    }
  }
}

std::vector<Profile> defaultProfiles() {
  return {
      made("Home VPS (Reality)", "vless", "vps.example.net:443"),
      made("Home VPS (Hysteria2)", "hysteria2", "vps.example.net:8443"),
      made("Office WireGuard", "wireguard", "vpn.office.example:51820"),
      made("Friend's Shadowsocks", "shadowsocks", "198.51.100.23:8388"),
      made("Local SOCKS", "socks", "127.0.0.1:1080"),
      made("Custom core config", "custom", ""),
  };
}

std::vector<Profile> archivedProfiles() {
  return {
      made("🇷🇺 Moscow 01 (old)", "vmess", "msk1.fastline.example:443"),
      made("🇷🇺 Moscow 02 (old)", "vmess", "msk2.fastline.example:443"),
      made("🇺🇦 Kyiv 01 (old)", "trojan", "kyiv1.fastline.example:443"),
      made("🇱🇻 Riga 01 (old)", "shadowsocks", "riga1.fastline.example:8388"),
  };
}

std::vector<Profile> workProfiles() {
  return {
      made("Corporate HTTP proxy", "http", "proxy.corp.example:3128"),
      made("Jump host (SSH)", "ssh", "jump.corp.example:22"),
      made("Corporate Trojan", "trojan", "edge.corp.example:443"),
  };
}

// A long list, as users collect from public lists: 300 relays over the places.
std::vector<Profile> relayProfiles() {
  std::vector<Profile> out;
  // Places cycle every 14 relays. Relay 15 is place 1 (Amsterdam) with serial 15 / 14 + 1 = 2,
  // type index 105 % 6 = 3 (shadowsocks) and port 443 + 0 = 443.
  for (int i = 0; i < 300; i++) {
    const Place& place = kPlaces[static_cast<std::size_t>(i) % kPlaces.size()];
    int serial = i / static_cast<int>(kPlaces.size()) + 1;
    out.push_back(made(fmt::format("{} {} relay {:03}", place.flag, place.city, serial),
                       kSubscriptionTypes[static_cast<std::size_t>(i * 7) % kSubscriptionTypes.size()],
                       fmt::format("{}-{}.relays.example:{}", lowerNoSpace(place.city), serial, 443 + i % 3)));
  }
  return out;
}

}  // namespace

std::vector<Profile> subscriptionContent(const std::string& url, int updates) {
  std::uint64_t seed = hashText(url);
  std::string domain = hostOf(url);
  // The pool starts at 10 to 15 entries, set by the URL hash, and grows by two per update, so
  // positions from earlier downloads come back with the same names.
  int pool = 10 + static_cast<int>(seed % 6) + 2 * updates;
  std::vector<Profile> out;
  for (int i = 0; i < pool; i++) {
    std::uint64_t h = splitmix64(seed ^ static_cast<std::uint64_t>(i) * 0x9e37);
    // An entry's hash is fixed by URL and position, but dropping is redrawn for each update count,
    // so an entry dropped on update 2 may return on update 3. Update 0 never drops or moves
    // anything.
    bool removed = updates > 0 && splitmix64(h + static_cast<std::uint64_t>(updates)) % 9 == 0;
    if (removed) continue;
    const Place& place = kPlaces[(seed + static_cast<std::uint64_t>(i) * 5) % kPlaces.size()];
    int serial = i / static_cast<int>(kPlaces.size()) + 1;
    bool moved = updates > 0 && splitmix64(h ^ static_cast<std::uint64_t>(updates)) % 7 == 0;
    // A moved entry changes only its port, to 8443 plus the update count: 8445 on update 2.
    int port = moved ? 8443 + updates : 443;
    out.push_back(made(fmt::format("{} {} {:02}", place.flag, place.city, serial),
                       kSubscriptionTypes[h % kSubscriptionTypes.size()],
                       fmt::format("{}{}.{}:{}", lowerNoSpace(place.city), serial, domain, port)));
  }
  return out;
}

void measureLatency(Profile& p, std::uint64_t seed, std::int64_t now) {
  // Mixing in `now` gives a new latency at each test time, while ip and speed results depend only
  // on the seed and repeat.
  Rng rng(splitmix64(seed) ^ static_cast<std::uint64_t>(now));
  p.latency_at = now;
  // Custom profiles always read -2, which is distinct from the -1 of a failed draw.
  if (p.type == "custom")
    p.latency_ms = -2;
  else if (rng.chance(12))
    p.latency_ms = -1;
  else
    p.latency_ms = rng.between(35, 380);
}

void measureIp(Profile& p, std::uint64_t seed) {
  Rng rng(splitmix64(seed ^ 0x1b));
  // A random place is drawn first and then replaced by any place whose city is in the name, with
  // the last match in list order winning. The draw still happens, so the IP draws that follow are
  // unchanged.
  const Place* place = &kPlaces[rng.next() % kPlaces.size()];
  for (const auto& pl : kPlaces)
    if (p.name.find(pl.city) != std::string::npos) place = &pl;
  p.country = place->country;
  static constexpr std::array<const char*, 3> kNets{"203.0.113.", "198.51.100.", "192.0.2."};
  p.ip_out = fmt::format("{}{}", kNets[rng.next() % kNets.size()], rng.between(2, 254));
}

void measureSpeed(Profile& p, std::uint64_t seed) {
  Rng rng(splitmix64(seed ^ 0x5bd));
  if (rng.chance(10)) {
    // A failed speed test sets both directions to -1.
    p.download_bps = p.upload_bps = -1;
    return;
  }
  // Each speed is a whole number of millions plus up to 999,999.
  p.download_bps = rng.between(5, 450) * 1'000'000 + rng.between(0, 999'999);
  p.upload_bps = rng.between(1, 120) * 1'000'000 + rng.between(0, 999'999);
}

Data sampleData(std::uint64_t seed, std::int64_t now) {
  Data d;
  // Later lines refer to groups 1 and 2 by number, so reordering these calls changes which groups
  // those are.
  addGroup(d, Group{0, "Default", "", false, false, 0, -1, false, 0}, defaultProfiles());
  const std::string nordic = "https://sub.nordic-relay.example/s/4f2a9c";
  addGroup(d, Group{0, "Nordic Relay", nordic, false, true, now - 3 * 3600, -1, false, 0},
           subscriptionContent(nordic, 0));
  const std::string skyline = "https://skyline-vpn.example/api/subscribe/q8Lm";
  addGroup(d, Group{0, "Skyline VPN", skyline, false, true, now - 26 * 3600, 3, true, 0},
           subscriptionContent(skyline, 0));
  addGroup(d, Group{0, "Old servers", "", true, false, 0, -1, false, 0}, archivedProfiles());
  addGroup(d, Group{0, "Work", "", false, false, 0, 2, false, 0}, workProfiles());
  addGroup(d, Group{0, "Public relays", "", false, false, 0, -1, false, 0}, relayProfiles());
  // Added last so that every other profile keeps its ID.
  Profile fastest = made("Fastest of Home VPS", "autoselector", "");
  fastest.id = d.next_profile++;
  fastest.group = 1;
  d.profiles.push_back(fastest);
  sampleResults(d, seed, now);
  // The routes are built around the selector's ID, so they must come after it is numbered.
  d.routes = sampleRoutes(fastest.id);
  // The next route ID is one past the number of sample routes: with 4 routes it is 5.
  d.next_route = static_cast<std::int64_t>(d.routes.size()) + 1;
  d.settings = sampleSettings();
  d.active_route = 1;
  d.shown_group = 1;
  // Only the first profile of group 2 is taken, because later matches fail the < 0 test once the
  // value is set.
  for (const auto& p : d.profiles)
    if (p.group == 2 && d.last_profile < 0) d.last_profile = p.id;
  return d;
}

base::json::Object sampleSettings() {
  using V = base::json::Value;
  return base::json::Object{
      {"remember_enable", true},
      {"log_level", "info"},
      {"xray_log_level", "warning"},
      {"inbound_enabled", true},
      {"inbound_address", "127.0.0.1"},
      {"inbound_port", 2080},
      {"test_url", "https://www.gstatic.com/generate_204"},
      {"test_concurrency", 10},
      {"test_timeout_ms", 5000},
      {"sub_auto_update", 720},
      {"sub_respect_server_interval", true},
      {"route_auto_update", 1440},
      {"kill_switch", false},
      {"tun_strict_route", true},
      {"tun_auto_redirect", false},
      {"tun_mtu", 9000},
      {"tun_ipv6", false},
      {"tun_ipv4_cidr", "172.19.0.1/28"},
      {"tun_ipv6_cidr", "fdfe:dcba:9876::1/126"},
      {"dns_in_port", 6450},
      {"dns_in_lan", false},
      {"clash_api_port", 0},
      {"clash_listen_addr", ""},
      {"singbox_api_port", 0},
      {"remote_dns", "https://dns.google/dns-query"},
      {"direct_dns", "localhost"},
      {"ntp_enabled", false},
      {"ntp_server", "time.apple.com"},
      {"ntp_interval", "30m"},
      {"connection_stats", V(true)},
  };
}

std::vector<GeoFile> sampleGeoFiles(std::int64_t now) {
  return {
      {"geoip.db", "https://github.com/SagerNet/sing-geoip/releases/latest/download/geoip.db", true,
       5'874'688, now - 4 * 86400},
      {"geosite.db", "https://github.com/SagerNet/sing-geosite/releases/latest/download/geosite.db",
       false, 0, 0},
  };
}

std::vector<AppTraffic> sampleApps(std::uint64_t seed) {
  Rng rng(seed ^ 0xa99);
  std::vector<AppTraffic> apps;
  for (const char* name : {"firefox", "chrome", "telegram-desktop", "steam", "spotify", "curl",
                           "discord", "git-remote-https", "code", "syncthing"}) {
    // Up traffic for each program is a 4th to a 40th of its down traffic.
    std::int64_t down = rng.between(5, 6000) * 1024 * 1024;
    apps.push_back({name, down / rng.between(4, 40), down});
  }
  // Traffic that Ostrel could not tie to a program has no name.
  apps.push_back({"", 3 * 1024 * 1024, 41 * 1024 * 1024});
  return apps;
}

// One finished latency job that covers every profile of group 2, all marked done, ending 4 seconds
// after it started two hours before now.
std::vector<Job> sampleJobs(const Data& d, std::int64_t now) {
  Job j;
  j.id = 1;
  j.kind = "latency";
  j.state = "done";
  j.started_at = now - 2 * 3600;
  j.finished_at = j.started_at + 4;
  for (const auto& p : d.profiles)
    if (p.group == 2) {
      j.profile_ids.push_back(p.id);
      j.done.push_back(p.id);
    }
  return {j};
}

}  // namespace sim
