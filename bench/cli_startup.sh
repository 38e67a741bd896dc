#!/usr/bin/env bash
# Whole processes side by side: a bare process (/bin/true), `ostrelctl
# version`, and `ostrelctl call GET /v1/status` against ostrel-sim.
# Goals: version at most 1.2 x /bin/true, call at most 1.5 x.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
command -v hyperfine >/dev/null || { echo "cli_startup: hyperfine is not installed"; exit 1; }
. scripts/lib/sim.sh
start_sim

hyperfine -N --warmup 100 --runs ${RUNS:-1000} --export-json "$work/r.json" \
  /bin/true "$ctl version" "$ctl call GET /v1/status" >/dev/null 2>&1
python3 - "$work/r.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
med = [x["median"] for x in r]
base = med[0]
rows = [("bare process (/bin/true)", med[0], None),
        ("ostrelctl version", med[1], 1.2),
        ("ostrelctl call GET /v1/status", med[2], 1.5)]
print("cli_startup: median times of whole processes")
for name, t, goal in rows:
    ratio = t / base
    verdict = "" if goal is None else (" (goal <= %.1fx: %s)" % (goal, "met" if ratio <= goal else "NOT met"))
    print("  %-32s %8.3f ms  %5.2fx%s" % (name, t * 1000, ratio, verdict))
PY

# Instructions are counted the same whatever else the machine is doing.
if command -v valgrind >/dev/null; then
  count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'; }
  t=$(count /bin/true); v=$(count "$ctl" version); c=$(count "$ctl" call GET /v1/status)
  echo "cli_startup: instructions (callgrind): /bin/true $t, version $v, call $c"
fi

