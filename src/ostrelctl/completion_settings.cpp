// Setting names and values for `settings`: Ostrel's live settings with
// their current values, or the names this build knows when Ostrel is silent.

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "ostrelctl/complete.hpp"
#include "ostrelctl/writers.hpp"
#include "ostrelctl/completion_sources.hpp"
#include "ostrelctl/format.hpp"

namespace ostrelctl {

namespace {

struct knownSetting {
  std::string_view name;
  bool boolean;
};

constexpr std::array<knownSetting, 29> kKnownSettings{{
    {"remember_enable", true},   {"log_level", false},
    {"xray_log_level", false},   {"inbound_enabled", true},
    {"inbound_address", false},  {"inbound_port", false},
    {"test_url", false},         {"test_concurrency", false},
    {"test_timeout_ms", false},  {"sub_auto_update", false},
    {"sub_respect_server_interval", true}, {"route_auto_update", false},
    {"kill_switch", true},       {"tun_strict_route", true},
    {"tun_auto_redirect", true}, {"tun_mtu", false},
    {"tun_ipv6", true},          {"tun_ipv4_cidr", false},
    {"tun_ipv6_cidr", false},    {"dns_in_port", false},
    {"dns_in_lan", true},        {"clash_api_port", false},
    {"clash_listen_addr", false}, {"singbox_api_port", false},
    {"remote_dns", false},       {"direct_dns", false},
    {"ntp_enabled", true},       {"ntp_server", false},
    {"ntp_interval", false},
}};

bool isBoolean(const base::json::Object* liveSettings, std::string_view key) {
  if (liveSettings) {
    const base::json::Value* v = liveSettings->find_exact(key);
    return v && v->kind() == base::json::Kind::Bool;
  }
  return std::any_of(kKnownSettings.begin(), kKnownSettings.end(),
                     [&](const knownSetting& k) { return k.boolean && k.name == key; });
}

bool used(const Args& words, std::string_view name) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return w == name || (w.size() > name.size() && w.starts_with(name) && w[name.size()] == '=');
  });
}

completion names(const base::json::Object* liveSettings, bool setMode, const Args& usedNames) {
  std::vector<candidate> all;
  if (liveSettings && !liveSettings->empty()) {
    for (const auto& [name, value] : *liveSettings) all.push_back({name, settingText(value)});
  } else {
    for (const auto& k : kKnownSettings) all.push_back({std::string(k.name), ""});
  }
  std::sort(all.begin(), all.end(), [](const candidate& a, const candidate& b) { return a.text < b.text; });
  completion out{{}, setMode ? kNoSpace : 0};
  for (auto& cand : all) {
    if (used(usedNames, cand.text)) continue;
    if (setMode) cand.text += '=';
    out.cands.push_back(std::move(cand));
  }
  return out;
}

}  // namespace

values settingValues(bool setMode, Args usedNames) {
  return [setMode, usedNames = std::move(usedNames)](completer& cp, std::string_view text) {
    std::optional<base::json::Object> liveSettings;
    if (ostrel::Requester* api = cp.api())
      if (auto s = readSettings(*api, cp.ctx)) liveSettings = std::move(*s);
    const base::json::Object* ls = liveSettings && !liveSettings->empty() ? &*liveSettings : nullptr;
    if (auto eq = text.find('='); setMode && eq != std::string_view::npos) {
      std::string key(text.substr(0, eq));
      if (!isBoolean(ls, key)) return completion{};
      return completion{{{key + "=true", ""}, {key + "=false", ""}}, 0};
    }
    return names(ls, setMode, usedNames);
  };
}

positionalFn settingsArgs() {
  return [](const Args& words) -> values {
    if (words.empty())
      return either({fixed({{"get", "Show settings"}, {"set", "Change settings"}}), settingValues(false, {})});
    if (words[0] == "set") return settingValues(true, Args(words.begin() + 1, words.end()));
    return settingValues(false, words);
  };
}

}  // namespace ostrelctl
