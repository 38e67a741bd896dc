#!/usr/bin/env bash
# The web UI's first screen in headless Chromium against ostrel-sim and the
# gateway on loopback: from navigation to the status view showing the running
# profile, median of 10 loads with an empty cache (goal <= 400 ms), and the
# bytes each file of that load transferred.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d node_modules/playwright-core ] || { echo "run scripts/setup first (npm ci)" >&2; exit 1; }
exec node bench/web_ui_load.mjs "$@"
