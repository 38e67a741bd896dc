#!/usr/bin/env bash
# Completion runs on every key press: the whole process of
# `ostrelctl __complete connect ''`, which asks ostrel-sim for the profile
# IDs, against a bare process. Goal: median at most 10 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
command -v hyperfine >/dev/null || { echo "complete: hyperfine is not installed"; exit 1; }
. scripts/lib/sim.sh
start_sim

# The same call as the shell makes; the profile list is only as long as the
# simulator's sample data.
ids=$("$ctl" __complete connect '' | grep -vc '^\(last\|best\|:\)' || true)
hyperfine -N --warmup 50 --runs ${RUNS:-500} --export-json "$work/r.json" \
  /bin/true "$ctl __complete connect ''" >/dev/null 2>&1
python3 - "$work/r.json" "$ids" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base, comp = r[0]["median"], r[1]["median"]
print("complete: median times of whole processes (%s live profile IDs)" % sys.argv[2])
print("  %-40s %8.3f ms" % ("bare process (/bin/true)", base * 1000))
print("  %-40s %8.3f ms (goal <= 10 ms: %s)" % ("ostrelctl __complete connect ''", comp * 1000,
                                                  "met" if comp <= 0.010 else "NOT met"))
PY
