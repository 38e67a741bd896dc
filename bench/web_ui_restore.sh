#!/usr/bin/env bash
# A restore upload of a 100 MiB archive through the backup view in headless
# Chromium, against ostrel-sim and the gateway on loopback: the browser's
# upload to the gateway (goal >= 80 MB/s) and the whole step until the view
# shows the archive's parts (the gateway's chunked upload to Ostrel and its
# inspection included); median of 3.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d node_modules/playwright-core ] || { echo "run scripts/setup first (npm ci)" >&2; exit 1; }
exec node bench/web_ui_restore.mjs "$@"
