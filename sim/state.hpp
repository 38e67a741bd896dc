#pragma once
// The simulated Ostrel's data: plain records that the model keeps under its
// lock and writes as the API's JSON.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace sim {

using TimePoint = std::chrono::steady_clock::time_point;

struct Profile {
  std::int64_t id = 0;
  std::int64_t group = 0;
  std::string name;
  std::string type;
  std::string address;
  std::int64_t latency_ms = 0;
  std::int64_t latency_at = 0;
  std::int64_t download_bps = 0;
  std::int64_t upload_bps = 0;
  std::string country;
  std::string ip_out;
  std::int64_t traffic_up = 0;
  std::int64_t traffic_down = 0;
};

struct Group {
  std::int64_t id = 0;
  std::string name;
  std::string url;  // empty for a plain group
  bool archived = false;
  bool auto_update = false;
  std::int64_t updated_at = 0;
  std::int64_t route_id = -1;  // -1: follows the active routing profile
  bool import_route = false;
  int updates = 0;  // subscription downloads so far; varies the content
  bool subscription() const { return !url.empty(); }
};

struct Rule {
  std::string type;
  std::string name;
  bool disabled = false;
  base::json::Object attributes;
};

struct Route {
  std::int64_t id = 0;
  std::string name;
  std::string kind;  // "rules", "raw" or "remote"
  std::int64_t source_group_id = -1;
  std::int64_t default_outbound = -1;
  std::vector<Rule> rules;
  base::json::Object simple;  // proxy, direct, block, warp_bypass
  std::string raw_route;
  bool prevent_modifications = false;
  std::string remote_url;
  std::int64_t remote_updated_at = 0;
  bool auto_update = false;
  bool custom_dns = false;
  base::json::Value dns;  // null unless the profile has its own DNS
  base::json::Array endpoints;  // endpoint profiles that run alongside it
};

struct Job {
  std::int64_t id = 0;
  std::string kind;  // latency, ip, speed
  std::string state = "running";
  std::vector<std::int64_t> profile_ids;
  std::int64_t started_at = 0;
  std::int64_t finished_at = 0;
  std::vector<std::int64_t> done;  // profiles with a result, in order
  TimePoint ends{};
};

struct Connection {
  std::string id;
  std::string process, process_path, source, source_name, destination, domain;
  std::string network, protocol, outbound, outbound_tag, rule, rule_item;
  std::int64_t download_speed = 0, upload_speed = 0, download = 0, upload = 0;
  std::int64_t created_at = 0, closed_at = 0;  // milliseconds
};

struct Warp {
  bool enabled = false;
  std::string mode = "wireguard";
  std::map<std::string, bool> configured;  // identity per mode
  bool terms_accepted = false;
  bool restart_needed = false;
};

struct GeoFile {
  std::string name;
  std::string url;
  bool present = false;
  std::int64_t size = 0;
  std::int64_t updated_at = 0;
};

struct AppTraffic {
  std::string name;
  std::int64_t up = 0, down = 0;
};

// Everything that a restore of the matching part replaces.
struct Data {
  std::vector<Group> groups;
  std::vector<Profile> profiles;
  std::vector<Route> routes;
  base::json::Object settings;
  std::int64_t active_route = 1;
  std::int64_t shown_group = 1;
  std::int64_t last_profile = -1;
  std::int64_t next_profile = 1, next_group = 1, next_route = 1;
};

}  // namespace sim
