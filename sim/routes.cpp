/*
 * Builds and edits routing profiles as Route values. rulesRoute is the base for the "rules"-kind
 * constructors. sampleRoutes assembles the fixed sample set, importedRoute makes a locked route
 * for a subscription group, and newRoute makes a route of a requested kind. routeSchema writes the
 * JSON that lists the outbounds and the rule attributes, where -1, -2 and -3 are proxy, direct and
 * block. editRoute applies a partial JSON object to a copy of a route and commits it only when
 * every member checks out.
 */
#include "sim/routes.hpp"

namespace sim {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

// Rules built here are always of type "custom" and enabled; rules of other types or disabled ones
// are built with Rule{} directly.
Rule rule(std::string name, Object attributes) {
  return Rule{"custom", std::move(name), false, std::move(attributes)};
}

// Every simple object carries the same four keys, with warp_bypass always empty here.
Object simpleLists(std::string proxy, std::string direct, std::string block) {
  return Object{{"proxy", std::move(proxy)},
                {"direct", std::move(direct)},
                {"block", std::move(block)},
                {"warp_bypass", ""}};
}

// A new rules route sends unmatched traffic to -1 (proxy in routeSchema) and starts with all three
// simple lists empty.
Route rulesRoute(std::int64_t id, std::string name) {
  Route r;
  r.id = id;
  r.name = std::move(name);
  r.kind = "rules";
  r.default_outbound = -1;
  r.simple = simpleLists("", "", "");
  return r;
}

// The rules Ostrel's window gives a new routing profile.
std::vector<Rule> starterRules() {
  // -2 is the direct outbound, so private addresses bypass the proxy.
  return {rule("Private addresses direct",
               Object{{"action", "route"}, {"outbound", -2}, {"ip_is_private", true}}),
          rule("DNS to the DNS module",
               Object{{"action", "hijack-dns"}, {"protocol", Array{Value("dns")}}})};
}

}  // namespace

// Returns ids 1 to 5 in id order. fastest_profile is used only by the "Video through the fastest"
// rule of the second route, as a positive profile id in place of a fixed outbound.
std::vector<Route> sampleRoutes(std::int64_t fastest_profile) {
  Route def = rulesRoute(1, "Default");
  def.simple = simpleLists("", "ip:10.0.0.0/8\nip:192.168.0.0/16\nsuffix:lan",
                           "ruleset:geosite-category-ads-all");
  def.rules.push_back(
      rule("Block QUIC",
           Object{{"action", "reject"}, {"network", "udp"}, {"port", Array{Value("443")}}}));
  def.rules.push_back(Rule{"endpoint_preferred_by", "Prefer direct for local names", false,
                           Object{{"action", "route"},
                                  {"outbound", -2},
                                  {"domain_suffix", Array{Value(".lan"), Value(".local")}}}});
  // wifi_ssid is left out of the schema: the editor keeps what it does not know.
  def.rules.push_back(
      rule("Home Wi-Fi direct", Object{{"action", "route"},
                                       {"outbound", -2},
                                       {"wifi_ssid", Array{Value("Home"), Value("Home 5G")}}}));
  def.endpoints.push_back(Object{{"id", 3}, {"name", "Office WireGuard"}});

  Route lan = rulesRoute(2, "Bypass LAN and mainland China");
  lan.simple = simpleLists("suffix:google.com\nsuffix:telegram.org",
                           "ruleset:geosite-cn\nruleset:geoip-cn\nip:192.168.0.0/16",
                           "ruleset:geosite-category-ads-all");
  lan.rules.push_back(Rule{"simple_direct", "Direct list", false,
                           Object{{"action", "route"},
                                  {"outbound", -2},
                                  {"rule_set", Array{Value("geosite-cn"), Value("geoip-cn")}},
                                  {"ip_cidr", Array{Value("192.168.0.0/16")}}}});
  lan.rules.push_back(rule(
      "Games direct", Object{{"action", "route"},
                             {"outbound", -2},
                             {"process_name", Array{Value("steam"), Value("Battle.net.exe")}}}));
  // The only disabled rule in the sample set.
  lan.rules.push_back(
      Rule{"custom", "Old tracker block", true,
           Object{{"action", "reject"}, {"domain_keyword", Array{Value("tracker")}}}});
  lan.rules.push_back(rule(
      "Video through the fastest",
      Object{{"action", "route"},
             {"outbound", fastest_profile},
             {"domain_suffix", Array{Value("youtube.com"), Value("googlevideo.com"),
                                     Value("ytimg.com"), Value("youtu.be"), Value("yt.be")}}}));

  // Built without rulesRoute, so default_outbound and simple keep Route's defaults and rules stays
  // empty; its routing lives in the raw_route text.
  Route raw;
  raw.id = 4;
  raw.name = "Streaming (raw)";
  raw.kind = "raw";
  raw.raw_route =
      R"({"rules":[{"domain_suffix":["netflix.com","nflxvideo.net"],"outbound":"proxy"}],"final":"direct"})";
  raw.custom_dns = true;
  raw.dns = Object{{"remote_dns", "https://1.1.1.1/dns-query"},
                   {"remote_dns_disable_ipv6", false},
                   {"direct_dns", "localhost"},
                   {"direct_dns_disable_ipv6", false},
                   {"dns_final_out", "remote"},
                   {"enable_dns_routing", true},
                   {"fake_dns", false},
                   {"fakeip_disable_ipv6", false}};

  Route remote;
  remote.id = 5;
  remote.name = "Community list";
  remote.kind = "remote";
  remote.default_outbound = -1;
  remote.simple = simpleLists("", "", "");
  remote.remote_url = "https://rules.example.org/ostrel/community.json";
  remote.remote_updated_at = 1'700'000'000;
  remote.auto_update = true;
  remote.rules.push_back(
      rule("Community: ads",
           Object{{"action", "reject"}, {"rule_set", Array{Value("geosite-category-ads-all")}}}));

  // Linked to group 3 and locked, in the same way importedRoute marks a route imported from a
  // group.
  Route skyline = rulesRoute(3, "Skyline VPN");
  skyline.source_group_id = 3;
  skyline.prevent_modifications = true;
  skyline.simple = simpleLists("ruleset:geosite-geolocation-!cn", "ip:192.168.0.0/16", "");
  skyline.rules.push_back(rule(
      "Skyline: streaming",
      Object{
          {"action", "route"}, {"outbound", -1}, {"rule_set", Array{Value("geosite-netflix")}}}));
  return {def, lan, skyline, raw, remote};
}

// Named after the group, locked against edits, and sending private addresses direct.
Route importedRoute(std::int64_t id, const Group& g) {
  Route r = rulesRoute(id, g.name);
  r.source_group_id = g.id;
  r.prevent_modifications = true;
  r.simple = simpleLists("", "geoip:private", "");
  return r;
}

// Returns nothing for an unknown kind. The name is not checked here, so an empty name passes,
// unlike in editRoute. A "remote" route gets no URL.
std::optional<Route> newRoute(std::int64_t id, const std::string& kind, const std::string& name) {
  if (kind != "rules" && kind != "raw" && kind != "remote") return std::nullopt;
  Route r = rulesRoute(id, name);
  r.kind = kind;
  if (kind == "rules") r.rules = starterRules();
  if (kind == "raw") r.raw_route = R"({"rules":[],"final":"proxy"})";
  return r;
}

namespace {

// match marks an attribute as a matching condition rather than an action option, and actions lists
// the actions it belongs to.
Value attribute(std::string name, std::string kind, bool match, Array values = {},
                Array actions = {}) {
  return Object{{"name", std::move(name)}, {"kind", std::move(kind)},   {"match", match},
                {"values", std::move(values)}, {"actions", std::move(actions)}};
}

Array texts(std::initializer_list<const char*> list) {
  Array a;
  for (const char* s : list) a.emplace_back(s);
  return a;
}

}  // namespace

std::string routeSchema() {
  Array outbounds;
  outbounds.push_back(Object{{"id", -1}, {"name", "proxy"}});
  outbounds.push_back(Object{{"id", -2}, {"name", "direct"}});
  outbounds.push_back(Object{{"id", -3}, {"name", "block"}});
  Array attrs;
  attrs.push_back(attribute("action", "select", false,
                            texts({"route", "reject", "hijack-dns", "sniff", "resolve", "route-options"})));
  // Each of these twelve list attributes is a matching condition with no fixed values and no
  // actions.
  for (const char* list : {"domain", "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr",
                           "source_ip_cidr", "port", "source_port", "process_name", "process_path",
                           "rule_set", "protocol"})
    attrs.push_back(attribute(list, "list", true));
  attrs.push_back(attribute("network", "select", true, texts({"tcp", "udp"})));
  attrs.push_back(attribute("ip_is_private", "bool", true));
  attrs.push_back(attribute("invert", "bool", true));
  // The outbound is chosen only for the route and route-options actions.
  attrs.push_back(attribute("outbound", "outbound", false, {}, texts({"route", "route-options"})));
  attrs.push_back(attribute("strategy", "select", false,
                            texts({"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}),
                            texts({"resolve"})));
  attrs.push_back(attribute("sniffer", "list", false, {}, texts({"sniff"})));
  attrs.push_back(attribute("override_address", "text", false, {}, texts({"route-options"})));
  return base::json::write(Object{{"outbounds", std::move(outbounds)}, {"attributes", std::move(attrs)}});
}

namespace {

// Declared but not defined for the general case: only the text, bool and int64 specializations
// below exist.
template <class T>
std::optional<std::string> take(const Object& edit, const char* name, T& out);

// An absent member leaves out untouched and returns nothing. A member of the wrong type returns an
// error prefixed with its name and also leaves out untouched.
template <>
std::optional<std::string> take(const Object& edit, const char* name, std::string& out) {
  const Value* v = edit.find(name);
  if (!v) return std::nullopt;
  if (!v->as_string()) return std::string(name) + ": want a text";
  out = *v->as_string();
  return std::nullopt;
}

template <>
std::optional<std::string> take(const Object& edit, const char* name, bool& out) {
  const Value* v = edit.find(name);
  if (!v) return std::nullopt;
  if (!v->as_bool()) return std::string(name) + ": want true or false";
  out = *v->as_bool();
  return std::nullopt;
}

template <>
std::optional<std::string> take(const Object& edit, const char* name, std::int64_t& out) {
  const Value* v = edit.find(name);
  if (!v) return std::nullopt;
  if (!v->as_int64()) return std::string(name) + ": want a whole number";
  out = *v->as_int64();
  return std::nullopt;
}

// The whole list is replaced, not merged. It is built in a local vector, so a bad item leaves out
// unchanged. Items without type, name or disabled keep Rule's defaults.
std::optional<std::string> takeRules(const Object& edit, std::vector<Rule>& out) {
  const Value* v = edit.find("rules");
  if (!v) return std::nullopt;
  if (!v->as_array()) return "rules: want a list";
  std::vector<Rule> rules;
  for (const auto& item : *v->as_array()) {
    const Object* o = item.as_object();
    if (!o) return "rules: want a list of objects";
    Rule r;
    if (auto e = take(*o, "type", r.type)) return "rules: " + *e;
    if (auto e = take(*o, "name", r.name)) return "rules: " + *e;
    if (auto e = take(*o, "disabled", r.disabled)) return "rules: " + *e;
    // An "attributes" value that is not an object is ignored rather than refused.
    if (const Value* a = o->find("attributes"); a && a->as_object()) r.attributes = *a->as_object();
    rules.push_back(std::move(r));
  }
  out = std::move(rules);
  return std::nullopt;
}

}  // namespace

// Works on a copy, so r changes only when every check passes.
std::optional<std::string> editRoute(Route& r, const Object& edit) {
  Route next = r;
  // All takes in the braced list run left to right before the loop checks any of them, so the copy
  // may be partly written, but the first error in list order is returned. Example:
  // {"name":5,"auto_update":"x"} gives "name: want a text".
  for (auto e : {take(edit, "name", next.name), take(edit, "default_outbound", next.default_outbound),
                 take(edit, "raw_route", next.raw_route),
                 take(edit, "prevent_modifications", next.prevent_modifications),
                 take(edit, "remote_url", next.remote_url), take(edit, "auto_update", next.auto_update),
                 take(edit, "custom_dns", next.custom_dns), takeRules(edit, next.rules)})
    if (e) return e;
  if (const Value* s = edit.find("simple")) {
    if (!s->as_object()) return "simple: want an object";
    // Merges key by key: keys missing from the edit keep their values, new keys are added, and
    // values are not type-checked.
    for (const auto& [k, v] : *s->as_object()) next.simple.set(k, v);
  }
  // dns is replaced whole, whatever its JSON type.
  if (const Value* d = edit.find("dns")) next.dns = *d;
  // Checked after the merge, so an edit setting name to "" is refused, and so is any edit of a
  // route whose name is already empty unless it also renames it.
  if (next.name.empty()) return "name: want a name";
  r = std::move(next);
  return std::nullopt;
}

}  // namespace sim
