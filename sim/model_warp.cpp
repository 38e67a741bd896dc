// WARP: Cloudflare's tunnel behind proxied traffic, with one identity per mode.

#include <fmt/format.h>

#include "sim/api_error.hpp"
#include "sim/model.hpp"

namespace sim {

namespace {
// The three modes that putWarp and postWarpRegister accept; any other text, including an empty
// one, is refused with a 400 before any state changes.
bool knownMode(const std::string& m) { return m == "wireguard" || m == "amnezia" || m == "masque"; }
}  // namespace

// "configured" means an identity is registered for the current mode only, so after switching to a
// mode never registered, the endpoint is empty and the addresses list is empty. "registering" is
// always false here.
std::string Model::warpJson() const {
  bool configured = warp_.configured.contains(warp_.mode);
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("enabled"), w.value(warp_.enabled);
  w.key("mode"), w.value(warp_.mode);
  w.key("configured"), w.value(configured);
  w.key("registering"), w.value(false);
  w.key("terms_accepted"), w.value(warp_.terms_accepted);
  w.key("terms_url"), w.value("https://www.cloudflare.com/application/terms/");
  w.key("endpoint"), w.value(configured ? "engage.cloudflareclient.com:2408" : "");
  w.key("addresses"), w.begin_array();
  if (configured) w.value("172.16.0.2/32"), w.value("2606:4700:110:8a36::2/128");
  w.end_array();
  w.key("restart_needed"), w.value(warp_.restart_needed);
  w.end_object();
  return out;
}

Reply Model::getWarp(Call&) { return Reply::ok(warpJson()); }

Reply Model::putWarp(Call& c) {
  Fields f(c.body);
  auto enabled = f.flag("enabled");
  auto mode = f.text("mode");
  if (f.error()) return failureReply(*f.error());
  if (mode && !knownMode(*mode)) return badRequest(fmt::format("\"mode\" must be wireguard, amnezia or masque, not {}", *mode));
  std::string next = mode.value_or(warp_.mode);
  // The check uses the mode and enabled flag as they would be after the request. Example: with
  // only wireguard registered and enabled already true, {"mode":"masque"} gets 409. Disabling, or
  // switching mode while disabled, passes.
  if (enabled.value_or(warp_.enabled) && !warp_.configured.contains(next))
    return Reply::error(409, "warp_not_configured", fmt::format("register a WARP identity for {} first", next));
  // Fields are assigned only after every check has passed, so a refused request leaves the state
  // as it was.
  if (mode) warp_.mode = *mode;
  if (enabled) warp_.enabled = *enabled;
  // Each successful put recomputes this flag, so a put while state_ is "idle" clears it.
  warp_.restart_needed = state_ != "idle";
  touch(Settings);
  return Reply::ok(warpJson());
}

Reply Model::postWarpRegister(Call& c) {
  Fields f(c.body);
  auto mode = f.text("mode").value_or(warp_.mode);
  bool accept = f.flag("accept_terms").value_or(false);
  if (f.error()) return failureReply(*f.error());
  if (!knownMode(mode)) return badRequest(fmt::format("\"mode\" must be wireguard, amnezia or masque, not {}", mode));
  // Once accepted, the terms stay accepted, so later registrations need no accept_terms.
  if (!warp_.terms_accepted && !accept)
    return Reply::error(409, "terms_not_accepted", "accept Cloudflare's terms to register");
  warp_.terms_accepted = true;
  // Registering neither switches the current mode nor enables the tunnel, and registering a mode
  // again only sets the same flag.
  warp_.configured[mode] = true;
  log("INFO", fmt::format("warp: registered an identity for {}", mode));
  touch(Settings);
  return Reply::ok(warpJson());
}

}  // namespace sim
