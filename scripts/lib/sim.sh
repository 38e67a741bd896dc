# Sourced by the demo and the benchmarks: starts ostrel-sim with a fresh key
# in a temporary folder ($work), points OSTREL_ADDR and OSTREL_KEY_FILE at it,
# and stops it and removes the folder when the script exits; start_web adds
# the web gateway.
# Needs $build; extra arguments go to ostrel-sim.
start_sim() {
  ctl="$PWD/$build/src/ostrelctl/ostrelctl"
  sim="$PWD/$build/sim/ostrel-sim"
  work=$(mktemp -d)
  sim_pid=""
  trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
  "$sim" --listen 127.0.0.1:0 --key-file "$work/api.key" "$@" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 50); do
    grep -q 'listening on' "$work/sim.out" 2>/dev/null && break
    sleep 0.1
  done
  addr=$(sed -n 's/.*listening on //p' "$work/sim.out")
  [ -n "$addr" ] || { cat "$work/sim.out"; exit 1; }
  export OSTREL_ADDR=$addr OSTREL_KEY_FILE="$work/api.key"
}

# Starts `ostrelctl web` against the simulator on a free loopback port
# (another try when the one picked is taken), stopped at exit like the
# simulator; its log is $work/web.log. Sets web_pid, port, url and the first
# password. Extra arguments go to the gateway (--tls on for HTTPS).
start_web() {
  web_pid=""
  trap '[ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null && wait "$web_pid" 2>/dev/null; [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    "$ctl" web --listen "127.0.0.1:$port" --state-dir "$work/web-$port" "$@" 2>"$work/web.log" &
    web_pid=$!
    for _ in $(seq 100); do
      grep -q 'serving on' "$work/web.log" 2>/dev/null && break
      kill -0 "$web_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q 'serving on' "$work/web.log" && break
    web_pid=""
  done
  [ -n "$web_pid" ] || { cat "$work/web.log"; exit 1; }
  url=$(sed -n 's|.*serving on \([a-z]*://[^/ ]*\)/.*|\1|p' "$work/web.log")
  password=$(sed -n 's/.*created the web UI password: //p' "$work/web.log")
}
