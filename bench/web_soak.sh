#!/usr/bin/env bash
# A soak of ostrelctl web: for SOAK_MINUTES (10) the gateway serves 64 open
# event and log streams, browser tabs that poll proxied calls and reload
# static files, and sign-ins (one in four wrong) with a few calls and a
# sign-out, while ostrel-sim restarts on its address every minute. Prints
# the requests by outcome, the gateway's resident memory and descriptors at
# the end of each minute (goals: memory at the end within 10 % of the first
# minute's, no descriptor growth), and how soon every stream showed the new
# simulator after each restart (goal: within 5 s). Everything stays on
# loopback; the exit status follows the goals. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d node_modules/playwright-core ] || { echo "run scripts/setup first (npm ci)" >&2; exit 1; }
exec node bench/web_soak.mjs "$@"
