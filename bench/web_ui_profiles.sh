#!/usr/bin/env bash
# The profiles view in headless Chromium against ostrel-sim and the gateway
# on loopback, on its group of 300 profiles: from choosing the group to the
# painted frame whose rows fill the window (the rest of the 300 follow in the
# next frames; that time is printed too), and from a keystroke in the filter
# to the painted frame that shows the filtered rows (goal <= 100 ms each;
# median of 10).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d node_modules/playwright-core ] || { echo "run scripts/setup first (npm ci)" >&2; exit 1; }
exec node bench/web_ui_profiles.mjs "$@"
