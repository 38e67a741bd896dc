#!/usr/bin/env bash
# The logs view in headless Chromium against ostrel-sim and the gateway on
# loopback, fed 2,000 log lines a second for 10 s: the longest main-thread
# task while the lines arrive, in the thread's own time and in wall time
# (goal: every task under 50 ms; the exit status follows the thread's own
# time, which other processes on a shared machine do not stretch), and the
# JavaScript heap and DOM nodes once the view holds its 5000 lines and at
# the end (goal: flat, within 10 % of the first figure).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d node_modules/playwright-core ] || { echo "run scripts/setup first (npm ci)" >&2; exit 1; }
exec node bench/web_ui_logs.mjs "$@"
