#!/usr/bin/env bash
# ostrelctl web as users run it, over HTTPS with its self-signed certificate,
# against ostrel-sim:
#   - resident memory when idle, certificate loaded (goal <= 12 MiB);
#   - POST /auth/login with the right password, whole round trip over one
#     HTTP/2 connection (goal <= 1.3 x one Argon2id verification, measured by
#     bench_password in this run);
#   - GET /auth/state with a session over HTTP/2 (goal >= 0.8 x the rate of
#     the static front page on the same server).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
requests=${BENCH_H2_REQUESTS:-50000}
[ -x "$build/bench/bench_password" ] || { echo "build $build/bench/bench_password first" >&2; exit 1; }
. scripts/lib/sim.sh
start_sim

start_web --tls on
printf '{"password":"%s"}' "$password" >"$work/login.json"

sleep 1
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$web_pid/status")
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'idle resident memory: %s MiB (goal <= 12 MiB)\n' "$(div "$rss" 1024)"

# h2load's mean "time for request", in milliseconds.
mean_ms() {
  awk '/^time for request:/ {
    v = $5; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000;
    printf "%.2f", v }'
}
rate() { awk '/^finished in/ { print $4 }'; }

# Wall times, and the processor time of the gateway per login beside that of
# one verification: the machine may be shared, and waits inflate wall times.
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", ($14 + $15) * 1000 / hz }' "/proc/$web_pid/stat"; }
read -r verify verify_cpu < <("$build/bench/bench_password" --benchmark_format=csv 2>/dev/null |
  awk -F, '/Argon2idVerify/ { printf "%.2f %.2f\n", $3, $4 }')
logins=20
before=$(cpu_ms)
login=$(h2load -n "$logins" -c 1 -d "$work/login.json" -H 'content-type: application/json' \
  "$url/auth/login" 2>&1 | mean_ms)
login_cpu=$(div "$(($(cpu_ms) - before))" "$logins")
printf 'login round trip: %s ms; one Argon2id verification: %s ms; ratio %s (goal <= 1.3)\n' \
  "$login" "$verify" "$(div "$login" "$verify")"
printf 'processor time per login: %s ms; per verification: %s ms; ratio %s\n' \
  "$login_cpu" "$verify_cpu" "$(div "$login_cpu" "$verify_cpu")"

answer=$(curl -sk -i -X POST -H 'Content-Type: application/json' --data-binary @"$work/login.json" \
  "$url/auth/login")
cookie=$(printf '%s' "$answer" | sed -n 's/^set-cookie: \(ostrel_web=[^;]*\).*/\1/ip' | tr -d '\r')
csrf=$(printf '%s' "$answer" | sed -n 's/.*"csrf":"\([^"]*\)".*/\1/p')
state=$(h2load -n "$requests" -c 4 -m 16 -H "cookie: $cookie" -H "x-csrf-token: $csrf" \
  "$url/auth/state" 2>&1 | rate)
static=$(h2load -n "$requests" -c 4 -m 16 "$url/" 2>&1 | rate)
printf 'GET /auth/state with a session: %s req/s; GET /: %s req/s; ratio %s (goal >= 0.8)\n' \
  "$state" "$static" "$(div "$state" "$static")"
