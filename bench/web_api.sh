#!/usr/bin/env bash
# ostrelctl web's API proxy and archive transfers over HTTPS, against
# ostrel-sim with a 256 MiB backup archive:
#   - proxied GET /api/v1/status with a session over HTTP/2, one at a time:
#     median latency (goal <= 1.5 x a direct API client request to the same
#     simulator, measured by status_latency in this run);
#   - 16 concurrent HTTP/2 clients: every request answered, and the
#     simulator never sees more than 4 connections at once (goal);
#   - POST /api/backup of 256 MiB read by curl (goal >= 150 MB/s) and a
#     256 MiB restore upload (goal >= 120 MB/s), with the gateway's peak
#     resident memory during each (goal <= 48 MiB).
# BENCH_ONLY=latency, concurrent or transfers runs that part alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
requests=${BENCH_PROXY_REQUESTS:-2000}
size=$((256 << 20))
only=${BENCH_ONLY:-}
case "$only" in
  "" | latency | concurrent | transfers) ;;
  *) echo "BENCH_ONLY: want latency, concurrent or transfers" >&2; exit 2 ;;
esac
runs() { [ -z "$only" ] || [ "$only" = "$1" ]; }
[ -x "$build/bench/web/status_latency" ] || { echo "build $build/bench/web/status_latency first" >&2; exit 1; }
. scripts/lib/sim.sh
start_sim --backup-size "$size"

start_web --tls on
answer=$(curl -sk -i -X POST -H 'Content-Type: application/json' \
  --data-binary "{\"password\":\"$password\"}" "$url/auth/login")
cookie=$(printf '%s' "$answer" | sed -n 's/^set-cookie: \(ostrel_web=[^;]*\).*/\1/ip' | tr -d '\r')
csrf=$(printf '%s' "$answer" | sed -n 's/.*"csrf":"\([^"]*\)".*/\1/p')
session=(-H "cookie: $cookie" -H "x-csrf-token: $csrf")

div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The median of h2load's per-request times (third column, microseconds).
median_us() { sort -n -k3,3 "$1" | awk '{ t[NR] = $3 } END { printf "%.1f", t[int((NR + 1) / 2)] }'; }

if runs latency; then
  # Direct and proxied requests in alternating rounds, so that a drift of
  # the machine's speed during the run weighs on both alike; each figure is
  # the median of its rounds' medians.
  rounds=5
  h2load -n 200 -c 1 "${session[@]}" "$url/api/v1/status" >/dev/null 2>&1  # warm up
  : >"$work/rounds"
  for _ in $(seq "$rounds"); do
    read -r d _ k < <("$build/bench/web/status_latency" "$((requests / rounds))")
    h2load -n "$((requests / rounds))" -c 1 --log-file="$work/h2.log" "${session[@]}" \
      "$url/api/v1/status" >"$work/h2.out" 2>&1
    printf '%s %s %s\n' "$d" "$(median_us "$work/h2.log")" "$k" >>"$work/rounds"
  done
  middle() { sort -n -k"$1","$1" "$work/rounds" | awk -v c="$1" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'; }
  direct=$(middle 1)
  proxied=$(middle 2)
  kept=$(middle 3)
  h2load -n "$requests" -c 1 --log-file="$work/h2s.log" "${session[@]}" "$url/auth/state" \
    >/dev/null 2>&1
  own=$(median_us "$work/h2s.log")
  printf 'GET /api/v1/status through the gateway: median %s us; direct client: %s us; ratio %s (goal <= 1.5)\n' \
    "$proxied" "$direct" "$(div "$proxied" "$direct")"
  printf '  (GET /auth/state, the gateway without Ostrel: median %s us; GET /v1/status on a kept API connection: %s us)\n' \
    "$own" "$kept"
fi

if runs concurrent; then
  h2load -n $((requests * 2)) -c 16 "${session[@]}" "$url/api/v1/status" >"$work/h2c.out" 2>&1
  codes=$(awk '/^status codes:/ { print $3, $4 }' "$work/h2c.out" | tr -d ',')
  printf '16 concurrent clients, %d requests: %s\n' $((requests * 2)) "$codes"
fi

# Peak resident memory of the gateway since the last reset.
reset_peak() { echo 5 >"/proc/$web_pid/clear_refs"; }
peak_mib() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$web_pid/status"; }

if runs transfers; then
  reset_peak
  curl -sk -X POST "${session[@]}" -o "$work/archive" \
    -w '%{http_code} %{time_starttransfer} %{time_total}\n' "$url/api/backup" >"$work/backup.out"
  read -r code first total <"$work/backup.out"
  got=$(stat -c %s "$work/archive")
  printf 'POST /api/backup: %s, %d bytes; archive from Ostrel in %s s, then read by curl at %s MB/s (goal >= 150); whole request %s MB/s; peak memory %s MiB (goal <= 48)\n' \
    "$code" "$got" "$first" "$(awk -v n="$got" -v a="$first" -v b="$total" 'BEGIN { printf "%.0f", n / (b - a) / 1e6 }')" \
    "$(awk -v n="$got" -v b="$total" 'BEGIN { printf "%.0f", n / b / 1e6 }')" "$(peak_mib)"

  reset_peak
  # The upload alone ends when the gateway has stored the whole archive: the
  # temporary file is watched for that. The answer comes after the gateway's
  # own upload to Ostrel and its inspection.
  now() { date +%s.%N; }
  start=$(now)
  curl -sk -X POST -T "$work/archive" "${session[@]}" -o "$work/restore.json" \
    -w '%{http_code} %{time_total}\n' "$url/api/restore" >"$work/restore.out" &
  curl_pid=$!
  stored=""
  while kill -0 "$curl_pid" 2>/dev/null; do
    f=$(ls "$work"/web-"$port"/.restore-* 2>/dev/null | head -1 || true)
    if [ -n "$f" ] && [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" -ge "$got" ]; then
      stored=$(now)
      break
    fi
    sleep 0.005
  done
  wait "$curl_pid"
  read -r code total <"$work/restore.out"
  printf 'POST /api/restore: %s, %s...; upload stored at %s MB/s (goal >= 120); whole request %s MB/s; peak memory %s MiB (goal <= 48)\n' \
    "$code" "$(head -c 60 "$work/restore.json")" \
    "$(awk -v n="$got" -v a="$start" -v b="${stored:-0}" 'BEGIN { if (b == 0) print "?"; else printf "%.0f", n / (b - a) / 1e6 }')" \
    "$(awk -v n="$got" -v b="$total" 'BEGIN { printf "%.0f", n / b / 1e6 }')" "$(peak_mib)"
fi

kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
printf 'simulator: %s (goal: at most 4)\n' "$(sed -n 's/^ostrel-sim: //p' "$work/sim.out")"
