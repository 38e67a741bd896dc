# Sourced by the demo and the benchmarks: starts ostrel-sim with a fresh key
# in a temporary folder ($work), points OSTREL_ADDR and OSTREL_KEY_FILE at it,
# and stops it and removes the folder when the script exits.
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
