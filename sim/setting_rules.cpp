/*
 * Checks a setting's new value against a fixed table of rules and tells when a change takes
 * effect. checkSetting looks the key up in the table, refuses unknown keys, and then checks the
 * value by the rule's type: a JSON boolean, an integer in range, any JSON string, or one string
 * from a list. settingApplies reads the same table but answers Now for a key it does not know.
 */
#include "sim/setting_rules.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sim {

namespace {

enum class Type { Bool, Int, Text, Enum };

// min and max matter only for Int rules, choices only for Enum rules; zero_off also lets 0 through
// when it falls outside the range.
struct Rule {
  Type type;
  std::int64_t min = 0, max = 0;
  bool zero_off = false;
  std::vector<std::string> choices;
  Applies applies = Applies::ProfileRestart;
};

Rule flag(Applies a = Applies::ProfileRestart) { return Rule{Type::Bool, 0, 0, false, {}, a}; }
Rule text(Applies a = Applies::ProfileRestart) { return Rule{Type::Text, 0, 0, false, {}, a}; }
Rule number(std::int64_t min, std::int64_t max, bool zero_off = false, Applies a = Applies::ProfileRestart) {
  return Rule{Type::Int, min, max, zero_off, {}, a};
}
Rule choice(std::vector<std::string> choices) { return Rule{Type::Enum, 0, 0, false, std::move(choices), Applies::ProfileRestart}; }

// The table is built once, on the first call, and shared by every later lookup.
const std::map<std::string, Rule>& rules() {
  constexpr auto kNow = Applies::Now;
  static const std::map<std::string, Rule> kRules{
      {"remember_enable", flag(kNow)},
      {"log_level", choice({"trace", "debug", "info", "warn", "error", "fatal", "panic"})},
      {"xray_log_level", choice({"debug", "info", "warning", "error", "none"})},
      {"inbound_enabled", flag()},
      {"inbound_address", text()},
      {"inbound_port", number(1, 65535)},
      {"test_url", text(kNow)},
      {"test_concurrency", number(1, 499, false, kNow)},
      {"test_timeout_ms", number(0, 60000, false, kNow)},
      {"sub_auto_update", number(30, 525600, true, kNow)},
      {"sub_respect_server_interval", flag(kNow)},
      {"route_auto_update", number(30, 525600, true, kNow)},
      {"kill_switch", flag(kNow)},
      {"tun_strict_route", flag()},
      {"tun_auto_redirect", flag()},
      {"tun_mtu", number(1000, 10000)},
      {"tun_ipv6", flag()},
      {"tun_ipv4_cidr", text()},
      {"tun_ipv6_cidr", text()},
      {"dns_in_port", number(1, 65535)},
      {"dns_in_lan", flag()},
      {"clash_api_port", number(1, 65535, true)},
      {"clash_listen_addr", text()},
      {"singbox_api_port", number(1, 65535, true)},
      {"remote_dns", text()},
      {"direct_dns", text()},
      {"ntp_enabled", flag()},
      {"ntp_server", text()},
      {"ntp_interval", text()},
      {"connection_stats", flag(kNow)},
  };
  return kRules;
}

std::optional<std::string> checkInt(const std::string& key, const Rule& r, const base::json::Value& v) {
  auto n = v.as_int64();
  // Any value that as_int64 gives nothing for is refused here, before the range is checked.
  if (!n) return fmt::format("{}: want a whole number", key);
  // For sub_auto_update (30 to 525600, zero_off), 0 and 60 pass, while 15 gives "sub_auto_update:
  // want 30 to 525600, or 0 for off, not 15".
  if ((*n >= r.min && *n <= r.max) || (r.zero_off && *n == 0)) return std::nullopt;
  return fmt::format("{}: want {} to {}{}, not {}", key, r.min, r.max, r.zero_off ? ", or 0 for off" : "", *n);
}

}  // namespace

std::optional<std::string> checkSetting(const std::string& key, const base::json::Value& value) {
  auto it = rules().find(key);
  if (it == rules().end()) return fmt::format("unknown setting \"{}\"", key);
  const Rule& r = it->second;
  switch (r.type) {
    case Type::Bool:
      if (!value.as_bool()) return fmt::format("{}: want true or false", key);
      return std::nullopt;
    case Type::Int:
      return checkInt(key, r, value);
    case Type::Text:
      if (!value.as_string()) return fmt::format("{}: want a text", key);
      return std::nullopt;
    case Type::Enum:
      // The value must be a string equal to one of the choices exactly: for log_level, "info"
      // passes and "INFO" is refused.
      if (!value.as_string() || std::find(r.choices.begin(), r.choices.end(), *value.as_string()) == r.choices.end())
        return fmt::format("{}: want one of {}", key, fmt::join(r.choices, ", "));
      return std::nullopt;
  }
  // Reached only for a type value outside the four enumerators.
  return std::nullopt;
}

Applies settingApplies(const std::string& key) {
  auto it = rules().find(key);
  // An unknown key counts as Now, though checkSetting would have refused it.
  return it == rules().end() ? Applies::Now : it->second.applies;
}

}  // namespace sim
