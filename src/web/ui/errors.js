// Words for the user: error codes, connection states and Ostrel's own
// conditions. Pure data and functions, so node can test them.

export const ERROR_TEXTS = {
  network: 'Cannot reach the web UI server.',
  bad_response: 'The server sent a response the web UI cannot read.',
  unauthenticated: 'Your session has ended. Sign in again.',
  csrf: 'The web UI server refused the request because it came from another origin. Open the web UI at the address the server serves it on.',
  bad_password: 'Wrong password.',
  rate_limited: 'Too many failed sign-ins. Wait a moment and try again.',
  password_file: 'The password comes from a password file (--password-file). Change it there.',
  ostrel_unreachable: 'Ostrel is not reachable.',
  ostrel_rejected: 'Ostrel refused the connection. The API key is probably wrong, or Ostrel blocks this address for a minute after failed attempts.',
  ostrel_timeout: 'Ostrel did not answer in time. The work may carry on in Ostrel.',
  bad_request: 'Ostrel refused the request.',
  no_profiles: 'The selection matched no profile.',
  forbidden: "This needs admin rights that the web UI's connection to Ostrel does not have.",
  not_found: 'Not found. It may have been deleted.',
  method_not_allowed: 'This Ostrel does not support the request. It may be older than this web UI.',
  busy: 'Ostrel is busy with another start, stop, test, update, backup or restore. Try again in a moment.',
  superseded: 'A newer start replaced this one.',
  group_archived: 'The group is archived.',
  kill_switch_inactive: 'The kill switch is on but not working, so Ostrel refuses to start profiles.',
  kill_switch_blocked: "The kill switch could not allow the profile's extra core.",
  mixed_inbound_disabled: "The system proxy needs Ostrel's mixed inbound. Turn the inbound on first.",
  system_proxy_unsupported: 'Headless Ostrel never sets the system proxy.',
  tun_conflict: 'Something else on this computer holds Tun, such as another Ostrel.',
  no_working_profile: 'No profile passed the latency test.',
  stats_disabled: 'Traffic statistics are turned off in Ostrel.',
  editing: "This is open in an editor in Ostrel's window. Close the editor and try again.",
  last_group: 'Ostrel keeps at least one group.',
  subscription_group: 'Profiles imported into a subscription group are removed by its next update. Choose another group.',
  not_subscription: 'The group has no subscription.',
  not_running: 'No profile is running.',
  incomplete: 'The upload is not complete.',
  bad_offset: 'The upload got out of step. Upload the file again.',
  needs_privileges: 'Tun needs privileges that Ostrel does not have. Grant them in Ostrel once, or run headless Ostrel with them (as root, or with NET_ADMIN and /dev/net/tun in a container).',
  too_large: 'It is too large to send.',
  build_failed: "Ostrel could not build the profile's configuration.",
  geo_assets_missing: 'The profile needs geoip or geosite files that are missing. Download them in Settings.',
  strict_route_unavailable: 'Windows could not enable strict routing.',
  tun_failed: 'The Tun interface could not be configured.',
  start_failed: 'The core rejected the configuration.',
  nothing_imported: 'No profile could be imported.',
  checksum_mismatch: 'The uploaded archive is damaged (checksum mismatch).',
  invalid_archive: 'Ostrel cannot restore from this file.',
  internal: 'Something failed inside Ostrel.',
  fetch_failed: 'A download failed.',
  core_unavailable: "Ostrel's core process is not reachable.",
  not_editable: "Only Ostrel's window can edit this profile.",
  last_route: 'Ostrel keeps at least one routing profile.',
  warp_not_configured: 'WARP has no identity for this mode yet. Register one first.',
  warp_failed: 'Registering with Cloudflare failed.',
  exiting: 'Ostrel is shutting down.',
  restarting: 'Ostrel is restarting.',
  starting: 'Ostrel is still starting. Try again in a moment.',
};

export const STATE_LABELS = {
  idle: 'Idle',
  connecting: 'Connecting…',
  running: 'Connected',
  stopping: 'Stopping…',
};

export const DEGRADED = {
  core_gave_up: 'The core kept failing and Ostrel gave up on it for now.',
  core_unavailable: "Ostrel's core process is not up.",
  kill_switch_failed: 'The kill switch is on and failed, so Ostrel refuses to start profiles.',
  api_unavailable: 'The Ostrel API does not listen.',
  tun_unavailable: 'Tun mode was on when Ostrel last stopped and cannot be turned on now, so the profile was not started. Turn Tun mode off, then connect.',
  resume_suppressed: 'Ostrel did not resume the last profile: it stopped unexpectedly three starts in a row. Connect it yourself; once it has run for a minute this clears.',
  vpn_auth_failed: "The VPN server rejected the profile's credentials, and Ostrel cannot ask for others.",
  vpn_challenge_pending: 'The VPN server asks for an answer, such as a one-time code, that Ostrel cannot give on its own.',
};

export const KILL_SWITCH_ERRORS = {
  privilege: 'Ostrel lacks the privileges it needs: root on Linux and macOS, a service or an elevated Ostrel on Windows.',
  unsupported: 'This system cannot run it, such as Linux without nftables or a rootless container.',
  config: 'Its configuration is invalid.',
  overridden: 'Ostrel was started with --no-kill-switch, so it stays off for this run.',
  tampered: 'Its firewall rules were changed by something else.',
  crash: 'It crashed.',
  timeout: 'It did not arm in time.',
  internal: 'An internal error stopped it.',
};

export const ADMIN_HELP =
  "The web UI's connection to Ostrel lacks admin rights, so Ostrel refuses imports, deletions, changes to profiles, routing and settings, backups, restores, the log, the connection list, restart and shut down. Start headless Ostrel with --api-admin-lan (in Ostrel with a window: “Allow management from the local network” in its API settings), or run ostrelctl web on Ostrel's own machine.";

// The banner texts of Ostrel's reachability and availability, by code.
export const OSTREL_DOWN_TEXT = {
  ostrel_unreachable: 'Ostrel is not reachable. Retrying…',
  ostrel_timeout: 'Ostrel does not answer. Retrying…',
  ostrel_rejected: 'Ostrel refuses the web UI: the API key is probably wrong, or Ostrel blocks this address for a minute after failed attempts.',
};

export const UNAVAILABLE_TEXT = {
  restarting: 'Ostrel is restarting…',
  starting: 'Ostrel is starting…',
  exiting: 'Ostrel is shutting down…',
};

export const UNAVAILABLE_CODES = new Set(Object.keys(UNAVAILABLE_TEXT));

// Title and detail of an error for display. `error` is an ApiError-like
// object (code, detail, status) or any Error.
export function describeError(error) {
  if (!error) return { title: '', detail: '' };
  const code = error.code || '';
  const detail = typeof error.detail === 'string' ? error.detail.trim() : '';
  const known = Object.hasOwn(ERROR_TEXTS, code) ? ERROR_TEXTS[code] : '';
  if (known) {
    const extra = detail && detail !== code && detail !== known ? detail : '';
    return { title: known, detail: extra };
  }
  if (detail) {
    const cut = detail.indexOf('\n');
    if (cut < 0) return { title: detail, detail: '' };
    return { title: detail.slice(0, cut).trim(), detail: detail.slice(cut + 1).trim() };
  }
  if (error.status) {
    return { title: `The request failed (${code || `HTTP ${error.status}`}).`, detail: '' };
  }
  return { title: String(error.message || error), detail: '' };
}

export function errorText(error) {
  const { title, detail } = describeError(error);
  return detail ? `${title} ${detail}` : title;
}
