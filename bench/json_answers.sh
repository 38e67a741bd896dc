#!/usr/bin/env bash
# `ostrelctl call` and `ostrelctl profiles` over answers of about 60 MiB from
# ostrel-sim: many empty objects, long strings and deep nesting. Prints the
# time and peak memory of each run beside the answer's size. Goal: reading
# and re-indenting (call) peaks at no more than 10 times the answer's size.
# OSTRELCTL=path measures another build of the command line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -x /usr/bin/time ] || { echo "json_answers: /usr/bin/time is not installed"; exit 1; }
. scripts/lib/sim.sh

answers=$(mktemp -d)
trap 'rm -rf "$answers"' EXIT
python3 - "$answers" <<'PY'
import sys
size = 60 << 20
head, tail = '{"profiles":[', ']}'
def write(name, item):
    n = (size - len(head) - len(tail)) // (len(item) + 1)
    with open(f"{sys.argv[1]}/{name}.json", "w") as f:
        f.write(head + ",".join([item] * n) + tail)
write("objects", "{}")
write("strings", '{"id":1,"name":"' + "x" * (1 << 20) + '"}')
write("deep", '{"id":1,"x":' + "[" * 9990 + "]" * 9990 + "}")
PY

status=0
for kind in objects strings deep; do
  file="$answers/$kind.json"
  bytes=$(stat -c %s "$file")
  (
    start_sim --answer "GET /v1/profiles=$file"
    ctl=${OSTRELCTL:-$ctl}
    for cmd in "call GET /v1/profiles" "profiles"; do
      start=$(date +%s.%N)
      rc=0
      # shellcheck disable=SC2086
      /usr/bin/time -v -o "$work/time" "$ctl" --timeout 10m $cmd >/dev/null 2>"$work/err" || rc=$?
      end=$(date +%s.%N)
      rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
      awk -v k="$kind" -v c="${cmd%% *}" -v b="$bytes" -v a="$start" -v e="$end" -v r="$rss" -v s="$rc" 'BEGIN {
        printf "json_answers: %-7s %-8s answer %.1f MiB: %.2f s, peak %.0f MiB (%.1f x the answer), status %d\n",
          k, c, b / 1048576, e - a, r / 1024, r * 1024 / b, s }'
      [ "$rc" -eq 0 ] || { head -c 300 "$work/err"; echo; exit 1; }
      if [ "${cmd%% *}" = call ] && [ $((rss * 1024)) -gt $((bytes * 10)) ]; then
        echo "json_answers: goal of 10 x the answer NOT met"
      fi
    done
  ) || status=1
done
exit $status
