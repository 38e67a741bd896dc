#!/usr/bin/env bash
# The README's nginx configuration, as it stands there: the gateway under
# /ostrel/ behind nginx, signed in through the proxy, with a proxied API
# call, the event stream and the session cookie kept under the sub-path.
#   reverse_proxy_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) without nginx or curl.
set -euo pipefail
build=$(cd "$1" && pwd)
readme=$2/README.md
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "skipped: nginx is not installed"; exit 77; }
command -v curl >/dev/null || { echo "skipped: curl is not installed"; exit 77; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do echo "== $f"; cat "$f"; done >&2; exit 1; }

# Waits until FILE holds PATTERN, or the process PID has ended.
wait_for() {
  for _ in $(seq 100); do
    grep -q "$3" "$2" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

"$build/sim/ostrel-sim" --listen 127.0.0.1:0 --key-file "$work/api.key" >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for $! "$work/sim.log" 'listening on' || fail "ostrel-sim did not start"
export OSTREL_ADDR=$(sed -n 's/.*listening on //p' "$work/sim.log") OSTREL_KEY_FILE=$work/api.key

# A free loopback port for the gateway: another one when taken.
for _ in 1 2 3 4 5; do
  web_port=$((20000 + RANDOM % 20000))
  OSTREL_WEB_ALLOW_HOST=example.org "$build/src/ostrelctl/ostrelctl" web \
    --listen "127.0.0.1:$web_port" --state-dir "$work/state" 2>"$work/web.log" &
  web_pid=$!
  wait_for $web_pid "$work/web.log" 'serving on' && break
  wait $web_pid 2>/dev/null || true
  web_pid=""
done
[ -n "$web_pid" ] || fail "ostrelctl web did not start"
pids+=($web_pid)
password=$(sed -n 's/.*created the web UI password: //p' "$work/web.log")

# The location blocks exactly as the README gives them, pointed at this gateway.
locations=$(sed -n '/^    location = \/ostrel /,/^    }/p' "$readme" | sed "s/127.0.0.1:9096/127.0.0.1:$web_port/")
[ -n "$locations" ] || fail "no nginx location blocks in $readme"
mkdir -p "$work/nginx"
write_config() {
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$1;
    server_name example.org;
$locations
  }
}
CONF
}
proxy_port=""
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  write_config "$port"
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    kill -0 $nginx_pid 2>/dev/null || break
    curl -s -o /dev/null "http://127.0.0.1:$port/ostrel/" && { proxy_port=$port; break; }
    sleep 0.1
  done
  [ -n "$proxy_port" ] && break
  kill $nginx_pid 2>/dev/null && wait $nginx_pid 2>/dev/null || true
done
[ -n "$proxy_port" ] || fail "nginx did not start"
pids+=($nginx_pid)

base=http://example.org:$proxy_port
curl_proxy() { curl -sS --resolve "example.org:$proxy_port:127.0.0.1" -b "$work/cookies" -c "$work/cookies" "$@"; }

# The page and its relative module paths come through the sub-path.
[ "$(curl_proxy -o /dev/null -w '%{http_code} %{redirect_url}' "$base/ostrel")" = "301 $base/ostrel/" ] ||
  fail "/ostrel does not redirect to /ostrel/"
curl_proxy "$base/ostrel/" | grep -q '<script type="module" src="app.js"' || fail "no page under /ostrel/"
curl_proxy -f -o /dev/null "$base/ostrel/app.js" || fail "app.js under /ostrel/"

# Signing in as the browser does: its Origin is the public one.
login=$(curl_proxy -f -H "Origin: $base" -H 'Content-Type: application/json' \
  --data-binary "{\"password\":\"$password\"}" "$base/ostrel/auth/login") || fail "login through the proxy"
grep -q $'\t/ostrel/\t.*\tostrel_web\t' "$work/cookies" || fail "the session cookie is not under /ostrel/: $(cat "$work/cookies")"
csrf=$(sed -n 's/.*"csrf":"\([^"]*\)".*/\1/p' <<<"$login")
[ -n "$csrf" ] || fail "no CSRF token in the login answer: $login"
curl_proxy -H "X-CSRF-Token: $csrf" "$base/ostrel/auth/state" | grep -q '"authenticated":true' ||
  fail "no session through the proxy"
curl_proxy -f -H "X-CSRF-Token: $csrf" "$base/ostrel/api/v1/status" | grep -q '"state"' || fail "proxied API call"
# A change with the CSRF token and the public Origin passes the gateway's checks.
status=$(curl_proxy -o /dev/null -w '%{http_code}' -H "Origin: $base" -H "X-CSRF-Token: $csrf" \
  -H 'Content-Type: application/json' --data-binary '{"name":"behind a proxy"}' "$base/ostrel/api/v1/groups")
[[ $status == 2* ]] || fail "adding a group through the proxy got $status"

# The event stream arrives unbuffered: its first event within a few seconds.
curl_proxy -N --max-time 5 "$base/ostrel/api/events?token=$csrf" >"$work/events.txt" 2>/dev/null || true
grep -q '^event: ' "$work/events.txt" || fail "no event through the proxy: $(cat "$work/events.txt")"
echo "ok: signed in, called the API and followed the event stream under /ostrel/"
