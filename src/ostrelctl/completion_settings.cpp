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

// Fallback entry used only when Ostrel supplies no settings; `boolean` marks the names whose
// values completion offers as true or false.
struct KnownSetting {
  std::string_view name;
  bool boolean;
};

constexpr std::array<KnownSetting, 29> kKnownSettings{{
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

// With live settings, a key is boolean only if Ostrel sent a JSON Bool for it, and an unknown key
// gives false; without them, only a table entry with `boolean` set counts.
bool isBoolean(const base::json::Object* live_settings, std::string_view key) {
  if (live_settings) {
    const base::json::Value* v = live_settings->find_exact(key);
    return v && v->kind() == base::json::Kind::Bool;
  }
  return std::any_of(kKnownSettings.begin(), kKnownSettings.end(),
                     [&](const KnownSetting& k) { return k.boolean && k.name == key; });
}

// A word uses a name either exactly or as name=value: for tun_mtu, both "tun_mtu" and
// "tun_mtu=1400" match, while "tun_mtu_x" does not, because the character after the name is not
// '='.
bool used(const Args& words, std::string_view name) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return w == name || (w.size() > name.size() && w.starts_with(name) && w[name.size()] == '=');
  });
}

// Live settings give candidates described by settingText of their value; otherwise the table gives
// them with empty descriptions. Candidates are sorted by name and already-used names are dropped.
// In set mode each gets a trailing '=' and the completion carries kNoSpace, so "log_level=" is
// left open for the value.
completion names(const base::json::Object* live_settings, bool set_mode, const Args& used_names) {
  std::vector<candidate> all;
  if (live_settings && !live_settings->empty()) {
    for (const auto& [name, value] : *live_settings) all.push_back({name, settingText(value)});
  } else {
    for (const auto& k : kKnownSettings) all.push_back({std::string(k.name), ""});
  }
  std::sort(all.begin(), all.end(), [](const candidate& a, const candidate& b) { return a.text < b.text; });
  completion out{{}, set_mode ? kNoSpace : 0};
  for (auto& cand : all) {
    if (used(used_names, cand.text)) continue;
    if (set_mode) cand.text += '=';
    out.cands.push_back(std::move(cand));
  }
  return out;
}

}  // namespace

// Each request asks Ostrel afresh. A missing requester, a failed read or an empty object all leave
// ls null, so the table applies. In set mode, once the word holds '=', only boolean keys get
// values: "kill_switch=t" yields kill_switch=true and kill_switch=false, and a non-boolean key
// yields nothing.
values settingValues(bool set_mode, Args used_names) {
  return [set_mode, used_names = std::move(used_names)](completer& cp, std::string_view text) {
    std::optional<base::json::Object> live_settings;
    if (ostrel::Requester* api = cp.api())
      if (auto s = readSettings(*api, cp.ctx)) live_settings = std::move(*s);
    const base::json::Object* ls =
        live_settings && !live_settings->empty() ? &*live_settings : nullptr;
    if (auto eq = text.find('='); set_mode && eq != std::string_view::npos) {
      std::string key(text.substr(0, eq));
      if (!isBoolean(ls, key)) return completion{};
      return completion{{{key + "=true", ""}, {key + "=false", ""}}, 0};
    }
    return names(ls, set_mode, used_names);
  };
}

// With no words yet, offers get and set alongside the setting names. After "set", the later words
// are the names already used. Otherwise every word, the first included, is treated as used.
PositionalFn settingsArgs() {
  return [](const Args& words) -> values {
    if (words.empty())
      return either({fixed({{"get", "Show settings"}, {"set", "Change settings"}}), settingValues(false, {})});
    if (words[0] == "set") return settingValues(true, Args(words.begin() + 1, words.end()));
    return settingValues(false, words);
  };
}

}  // namespace ostrelctl
