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

# Page faults are most of what a short command costs here; like instructions,
# they are counted the same whatever else the machine is doing.
if command -v perf >/dev/null && perf stat -e page-faults true >/dev/null 2>&1; then
  faults() { perf stat -x, -e page-faults -r 20 "$@" 2>&1 >/dev/null | cut -d, -f1; }
  echo "cli_startup: page faults: /bin/true $(faults /bin/true), version $(faults "$ctl" version)," \
    "call $(faults "$ctl" call GET /v1/status)"
fi
# Instructions are counted the same whatever else the machine is doing.
if command -v valgrind >/dev/null; then
  count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'; }
  t=$(count /bin/true); v=$(count "$ctl" version); c=$(count "$ctl" call GET /v1/status)
  echo "cli_startup: instructions (callgrind): /bin/true $t, version $v, call $c"
fi

