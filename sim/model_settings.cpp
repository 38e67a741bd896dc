// Settings, rule-set updates and geo files.

#include <fmt/format.h>

#include "sim/api_error.hpp"
#include "sim/model.hpp"
#include "sim/setting_rules.hpp"
#include "sim/sim_time.hpp"

namespace sim {

namespace {

// Simulated length of a rule-set update.
constexpr std::chrono::milliseconds kRuleSets{1000};
// Simulated length of a geo file download.
constexpr std::chrono::milliseconds kGeo{1500};

// Sorted keys give the same text for the same settings.
std::string settingsJson(const base::json::Object& settings) {
  return base::json::write_sorted_keys(base::json::Value(settings));
}

// Ostrel's ports must differ from each other; 0 is a port turned off.
std::optional<std::string> portTaken(const base::json::Object& given, const base::json::Object& current) {
  static const std::pair<const char*, const char*> kPorts[] = {{"inbound_port", "the mixed inbound's"},
                                                               {"dns_in_port", "the DNS server's"},
                                                               {"clash_api_port", "the Clash API's"},
                                                               {"singbox_api_port", "the sing-box API's"}};
  // A given value wins over the current one. A missing or non-integer port counts as 0, which is
  // off.
  auto port = [&](const char* key) {
    const base::json::Value* v = given.find_exact(key);
    if (!v) v = current.find_exact(key);
    return v ? v->as_int64().value_or(0) : 0;
  };
  for (const auto& [key, _] : kPorts) {
    // Only ports named in this request are checked, and those set to 0 are skipped. Given
    // dns_in_port 9090 while clash_api_port is 9090, the answer is "dns_in_port: port 9090 is the
    // Clash API's port".
    if (!given.find_exact(key) || port(key) == 0) continue;
    for (const auto& [other, owner] : kPorts)
      if (std::string_view(other) != key && port(other) == port(key))
        return fmt::format("{}: port {} is {} port", key, port(key), owner);
  }
  return std::nullopt;
}

}  // namespace

Reply Model::getSettings(Call&) { return Reply::ok("{\"settings\":" + settingsJson(data_.settings) + "}"); }

Reply Model::putSettings(Call& c) {
  const base::json::Value* given = c.body.find("settings");
  if (!given || !given->as_object()) return badRequest("give the settings to change as an object \"settings\"");
  // Every key is checked before anything changes, so one bad key leaves all settings untouched.
  for (const auto& [key, value] : *given->as_object())
    if (auto err = checkSetting(key, value)) return badRequest(*err);
  if (auto taken = portTaken(*given->as_object(), data_.settings)) return badRequest(*taken);
  // Only an explicit false is refused, and only while system_proxy_ is on.
  if (const auto* inbound = given->as_object()->find_exact("inbound_enabled");
      inbound && inbound->as_bool() == false && system_proxy_)
    return badRequest("inbound_enabled: the mixed inbound cannot be turned off while the system proxy is on");
  std::vector<std::string> changed;
  for (const auto& [key, value] : *given->as_object()) {
    // Values equal to the stored ones are skipped, so they are neither logged nor listed as
    // changed.
    if (*data_.settings.find_exact(key) == value) continue;
    data_.settings.set(key, value);
    // Guards against a key repeated in the object being listed twice.
    if (std::find(changed.begin(), changed.end(), key) == changed.end()) changed.push_back(key);
    // A restart is flagged only for settings that need a profile restart, and only when the state
    // is not idle.
    if (settingApplies(key) == Applies::ProfileRestart && state_ != "idle") restart_needed_ = true;
    log("INFO", fmt::format("settings: {} = {}", key, base::json::write(value)));
  }
  std::sort(changed.begin(), changed.end());
  if (!changed.empty()) touch(Settings | Status);
  std::string out = "{\"settings\":" + settingsJson(data_.settings) + ",\"changed\":";
  Writer w(out);
  writeTextList(w, changed);
  // This reports the shared flag, which may already be true from earlier changes.
  out += fmt::format(",\"restart_needed\":{}}}", restart_needed_);
  return Reply::ok(std::move(out));
}

// The body carries only wait options. The work logs four fixed rule-set tags and always reports 4
// updated with no failures.
Reply Model::postRuleSets(Call& c) {
  Fields f(c.body);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  auto token = queueWork(kRuleSets, [this] {
    for (const char* tag : {"geosite-category-ads-all", "geosite-cn", "geoip-cn", "geosite-netflix"})
      log("INFO", fmt::format("rule-set: updated {}", tag));
    return std::string(R"({"updated":4,"failures":[]})");
  });
  if (auto result = awaitWork(c, w, token)) return Reply::ok(std::move(*result));
  // The answer when the caller gets no result from awaitWork.
  return Reply::ok(R"({"state":"updating","updated":0,"failures":[]})");
}

Reply Model::getGeo(Call&) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("files"), w.begin_array();
  for (const auto& g : geo_) {
    w.begin_object();
    w.key("name"), w.value(g.name);
    w.key("url"), w.value(g.url);
    w.key("present"), w.value(g.present);
    w.key("size"), w.value(g.size);
    w.key("updated_at"), w.value(g.updated_at);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return Reply::ok(std::move(out));
}

// An empty or missing "files" list selects every geo file. Names match with or without the ".db"
// suffix.
Reply Model::postGeoUpdate(Call& c) {
  Fields f(c.body);
  auto names = f.texts("files").value_or(std::vector<std::string>{});
  bool only_missing = f.flag("only_missing").value_or(false);
  Wait w = f.wait();
  if (f.error()) return failureReply(*f.error());
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < geo_.size(); i++) {
    bool wanted = names.empty();
    // For example, "geoip" selects "geoip.db".
    for (const auto& n : names) wanted = wanted || n == geo_[i].name || n + ".db" == geo_[i].name;
    if (wanted) chosen.push_back(i);
  }
  // Unknown names are refused after selection but before any work is queued.
  for (const auto& n : names)
    if (std::none_of(geo_.begin(), geo_.end(), [&](const GeoFile& g) { return n == g.name || n + ".db" == g.name; }))
      return badRequest(fmt::format("no geo file \"{}\"; the files are geoip and geosite", n));
  // Indices are captured, and geo_ is read when the work runs.
  auto token = queueWork(kGeo, [this, chosen, only_missing] {
    std::string out;
    Writer wr(out);
    wr.begin_object();
    wr.key("files"), wr.begin_array();
    for (auto i : chosen) {
      GeoFile& g = geo_[i];
      // With only_missing, files already present are not downloaded again but are still listed as
      // ok with "skipped": true.
      bool skip = only_missing && g.present;
      if (!skip) {
        g.present = true;
        // Downloads get fixed sizes: 5,881,344 bytes for geoip.db and 7,340,032 for every other
        // file.
        g.size = g.name == "geoip.db" ? 5'881'344 : 7'340'032;
        g.updated_at = wallNow();
        log("INFO", fmt::format("geo: downloaded {}", g.name));
      }
      wr.begin_object();
      wr.key("name"), wr.value(g.name);
      wr.key("ok"), wr.value(true);
      if (skip) wr.key("skipped"), wr.value(true);
      wr.end_object();
    }
    wr.end_array();
    wr.end_object();
    return out;
  });
  if (auto result = awaitWork(c, w, token)) return Reply::ok(std::move(*result));
  return Reply::ok(R"({"state":"downloading","files":[]})");
}

}  // namespace sim
