#!/usr/bin/env bash
# Completion runs on every key press: the whole process of
# `ostrelctl __complete connect ''`, which asks ostrel-sim for the profile
# IDs, against a bare process. Goal: median at most 10 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
ctl="$PWD/$build/src/ostrelctl/ostrelctl"
sim="$PWD/$build/sim/ostrel-sim"
command -v hyperfine >/dev/null || { echo "complete: hyperfine is not installed"; exit 1; }

work=$(mktemp -d)
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
"$sim" --listen 127.0.0.1:0 --key-file "$work/api.key" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do grep -q 'listening on' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
export OSTREL_ADDR=$(sed -n 's/.*listening on //p' "$work/sim.out") OSTREL_KEY_FILE="$work/api.key"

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
