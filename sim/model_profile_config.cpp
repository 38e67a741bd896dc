// A profile's configuration as the editor sees it: the outbound as JSON and
// its share link, and replacing either.

#include <cctype>

#include <fmt/format.h>

#include "sim/api_error.hpp"
#include "sim/model.hpp"
#include "sim/share_link.hpp"

namespace sim {

namespace {

// Link schemes by profile type; types without one have no share link.
const std::map<std::string, std::string>& linkSchemes() {
  // Profile types map to link schemes; only shadowsocks gets a different scheme name, "ss".
  static const std::map<std::string, std::string> kSchemes{
      {"vless", "vless"},         {"vmess", "vmess"}, {"trojan", "trojan"}, {"shadowsocks", "ss"},
      {"hysteria2", "hysteria2"}, {"tuic", "tuic"},   {"socks", "socks"},   {"wireguard", "wireguard"},
  };
  return kSchemes;
}

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The unreserved characters (letters, digits, - . _ ~) are kept; every other byte becomes %XX
    // in upper-case hex. Example: "My node" becomes "My%20node".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string shareLink(const Profile& p) {
  auto it = linkSchemes().find(p.type);
  if (it == linkSchemes().end() || p.address.empty()) return {};
  return fmt::format("{}://{}@{}#{}", it->second, "sim", p.address, percentEncode(p.name));
}

base::json::Object outboundOf(const Profile& p) {
  base::json::Object o;
  o.add("type", base::json::Value(p.type));
  o.add("tag", base::json::Value(p.name));
  // The address is split at its last colon. Example: "h:8080" gives server "h" and server_port
  // 8080. Without a colon the whole address is the server and no port is added.
  auto colon = p.address.rfind(':');
  o.add("server", base::json::Value(p.address.substr(0, colon)));
  if (colon != std::string::npos)
    o.add("server_port", base::json::Value::number(p.address.substr(colon + 1)));
  return o;
}

// Custom core configurations and auto-selectors are edited in Ostrel's window only.
std::string notEditableReason(const Profile& p) {
  // An empty reason means the profile is editable; editable relies on that.
  if (p.type == "custom") return "custom core configurations are edited in Ostrel's window";
  if (p.type == "autoselector") return "auto-selector profiles are edited in Ostrel's window";
  return "";
}

bool editable(const Profile& p) { return notEditableReason(p).empty(); }

// Takes name and server from an outbound; its type must stay.
base::Result<std::vector<std::string>> applyOutbound(Profile& p, const base::json::Object& o) {
  const auto* type = o.find("type");
  // The type must be present, a string and equal to the profile's, so an edit can never change the
  // protocol.
  if (!type || !type->as_string() || *type->as_string() != p.type)
    return base::fail(apiError(400, "bad_request", fmt::format("the outbound's \"type\" must stay \"{}\"", p.type)));
  const auto* server = o.find("server");
  if (!server || !server->as_string() || server->as_string()->empty())
    return base::fail(apiError(400, "bad_request", "the outbound needs a \"server\""));
  std::vector<std::string> warnings;
  std::string address = *server->as_string();
  // A port is only taken when it is an integer. Otherwise the address is the bare server and a
  // warning is returned.
  if (const auto* port = o.find("server_port"); port && port->as_int64())
    address += fmt::format(":{}", *port->as_int64());
  else
    warnings.push_back("the outbound has no \"server_port\"; the protocol's default port applies");
  p.address = address;
  // The tag is optional; a missing or empty tag keeps the old name. Unlike applyLink, measured
  // results are left unchanged.
  if (const auto* tag = o.find("tag"); tag && tag->as_string() && !tag->as_string()->empty()) p.name = *tag->as_string();
  return warnings;
}

base::Result<std::vector<std::string>> applyLink(Profile& p, const std::string& link) {
  ParsedLink parsed = parseShareLink(link);
  if (parsed.failed()) {
    // A failed parse reports its first problem, or a generic message when none was given.
    std::string why = parsed.problems.empty() ? "the link cannot be read" : parsed.problems.front().message;
    return base::fail(apiError(400, "bad_request", why));
  }
  if (parsed.profile.type != p.type)
    return base::fail(apiError(400, "bad_request", fmt::format("the link is a {} link, not {}", parsed.profile.type, p.type)));
  std::vector<std::string> warnings;
  // Problems of a link that still parsed become warnings, not errors.
  for (const auto& pr : parsed.problems) warnings.push_back(pr.message);
  p.address = parsed.profile.address;
  p.name = parsed.profile.name;
  // A new address makes the old measurements meaningless, so all four results are cleared.
  p.latency_ms = p.latency_at = p.download_bps = p.upload_bps = 0;
  return warnings;
}

}  // namespace

Reply Model::getProfileConfig(Call& c) {
  const Profile* p = profile(c.ids[0]);
  if (!p) return notFound(fmt::format("no profile {}", c.ids[0]));
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("outbound"), w.value(base::json::Value(outboundOf(*p)));
  w.key("link"), w.value(shareLink(*p));
  w.key("type"), w.value(p->type);
  w.key("editable"), w.value(editable(*p));
  w.key("reason"), w.value(notEditableReason(*p));
  w.end_object();
  return Reply::ok(std::move(out));
}

Reply Model::putProfileConfig(Call& c) {
  Profile* p = profile(c.ids[0]);
  if (!p) return notFound(fmt::format("no profile {}", c.ids[0]));
  if (!editable(*p)) return Reply::error(409, "not_editable", notEditableReason(*p));
  const auto* outbound = c.body.find("outbound");
  auto link = textMember(c.body, "link");
  if (!link) return failureReply(link.error());
  // Starts as a failure so a body with neither "outbound" nor "link" is rejected with this
  // message. "outbound" takes precedence over "link".
  base::Result<std::vector<std::string>> warnings = base::fail(base::Error("give \"outbound\" or \"link\""));
  // Changes are applied to a copy, so a rejected outbound or link leaves the stored profile
  // untouched.
  Profile changed = *p;
  if (outbound && outbound->as_object())
    warnings = applyOutbound(changed, *outbound->as_object());
  else if (outbound)
    return badRequest("\"outbound\" must be an object");
  else if (*link)
    warnings = applyLink(changed, **link);
  if (!warnings) return failureReply(warnings.error());
  *p = changed;
  // The saved profile counts as running in any state but idle. The core is not restarted here;
  // restart_needed only tells the client.
  bool running = p->id == running_ && state_ != "idle";
  log("INFO", fmt::format("profiles: saved profile {} \"{}\"", p->id, p->name));
  touch(Profiles);
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("profile"), writeProfile(w, *p, running);
  w.key("warnings"), writeTextList(w, *warnings);
  w.key("restart_needed"), w.value(running);
  w.end_object();
  return Reply::ok(std::move(out));
}

}  // namespace sim
