#!/usr/bin/env bash
# Static-file throughput of the gateway's HTTP layer against nginx and caddy on
# this machine, all serving the same 4 KiB file from loopback:
#   HTTP/1.1 keep-alive with wrk, HTTP/2 over TLS with h2load,
# and the resident memory of our server holding 256 idle keep-alive
# connections, plain, over TLS and over HTTP/2. Goals: >= 0.8 x nginx and
# >= 1.5 x caddy; <= 16 MiB; at most 32 kB per idle connection.
# nginx runs one worker, like our one I/O thread; caddy runs as it comes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
server=$build/tests/unit/http/http_static_server
[ -x "$server" ] || { echo "build $server first (scripts/build)" >&2; exit 1; }
duration=${BENCH_SECONDS:-5}
requests=${BENCH_H2_REQUESTS:-200000}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx"
head -c 4096 /dev/urandom >"$work/www/4k.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

chmod -R a+rX "$work"  # nginx workers run as an unprivileged user
ours_h1=18181 ours_h2=18543 nginx_h1=18182 nginx_h2=18544 caddy_h1=18183 caddy_h2=18545

"$server" $ours_h1 "$work/www" & pids+=($!)
"$server" $ours_h2 "$work/www" "$work/cert.pem" "$work/key.pem" & pids+=($!)

cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_h1;
    listen 127.0.0.1:$nginx_h2 ssl http2;
    ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
NGINX
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' & pids+=($!)

cat >"$work/Caddyfile" <<CADDY
{
  admin off
  auto_https off
  default_sni 127.0.0.1
}
http://127.0.0.1:$caddy_h1 {
  root * $work/www
  file_server
}
https://127.0.0.1:$caddy_h2 {
  tls $work/cert.pem $work/key.pem
  root * $work/www
  file_server
}
CADDY
XDG_DATA_HOME=$work XDG_CONFIG_HOME=$work caddy run --config "$work/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 & pids+=($!)

for port in $ours_h1 $nginx_h1 $caddy_h1; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/4k.bin" && break; sleep 0.1; done
  curl -sf -o /dev/null "http://127.0.0.1:$port/4k.bin" || { echo "server on $port did not start" >&2; cat "$work/caddy.log" >&2; exit 1; }
done

h1() { wrk -t1 -c64 -d"${duration}s" "http://127.0.0.1:$1/4k.bin" | awk '/Requests\/sec/ {printf "%d", $2}'; }
h2() {
  h2load -n "$requests" -c16 -m10 "https://127.0.0.1:$1/4k.bin" 2>/dev/null |
    awk '/^finished in/ {gsub(",", "", $4); printf "%d", $4}'
}

declare -A rps
for name in ours nginx caddy; do
  p1=${name}_h1 p2=${name}_h2
  rps[$name.h1]=$(h1 "${!p1}")
  rps[$name.h2]=$(h2 "${!p2}")
done

# Idle memory: a fresh server, 256 kept-alive connections after one request
# each; printed in KiB, the server's resident size before and after them.
idle_rss() {  # PORT [CERT KEY [h2]]
  local port=$1 mode=${4:-http}
  [ $# -gt 1 ] && [ "$mode" = http ] && mode=https
  "$server" "$port" "$work/www" "${@:2:2}" & local pid=$!; pids+=($pid)
  local scheme=http; [ $# -gt 1 ] && scheme=https
  for _ in $(seq 100); do curl -sk -o /dev/null "$scheme://127.0.0.1:$port/4k.bin" && break; sleep 0.1; done
  python3 - "$port" "$pid" "$mode" <<'PY'
import socket, ssl, struct, sys, time
port, pid, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE
if mode == "h2":
    tls.set_alpn_protocols(["h2"])
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags, 0, 0, 0, stream]) + payload
def h2_get(s):  # GET /4k.bin as stream 1; the answer's END_STREAM ends the wait
    path, host = b"/4k.bin", b"localhost"
    head = b"\x82\x87" + bytes([0x04, len(path)]) + path + bytes([0x01, len(host)]) + host
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 5, 1, head))
    got = b""
    while True:
        got += s.recv(65536)
        while len(got) >= 9 and len(got) >= 9 + int.from_bytes(got[:3], "big"):
            n, kind, flags = int.from_bytes(got[:3], "big"), got[3], got[4]
            if kind == 4 and not flags & 1:
                s.sendall(frame(4, 1, 0))
            if kind == 0 and flags & 1:
                return
            got = got[9 + n:]
time.sleep(0.2)
before = rss()
conns = []
for _ in range(256):
    s = socket.create_connection(("127.0.0.1", port))
    if mode != "http":
        s = tls.wrap_socket(s)
    conns.append(s)
    if mode == "h2":
        h2_get(s)
        continue
    s.sendall(b"GET /4k.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + 4096:
        got += s.recv(65536)
time.sleep(1.5)  # HTTP/2 gives its frame buffer back after a second idle
print(before, rss())
PY
}
# (not in a subshell, so that the servers join the cleanup)
idle_rss 18184 >"$work/idle_plain"
idle_rss 18546 "$work/cert.pem" "$work/key.pem" >"$work/idle_tls"
idle_rss 18547 "$work/cert.pem" "$work/key.pem" h2 >"$work/idle_h2"
read -r idle_base idle_rss_kib <"$work/idle_plain"
read -r tls_base tls_rss_kib <"$work/idle_tls"
read -r h2_base h2_rss_kib <"$work/idle_h2"
rss_kib=$idle_rss_kib

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
printf '\n%-28s %12s %12s %12s %10s %10s\n' "benchmark" "ostrel" "nginx" "caddy" "x nginx" "x caddy"
for proto in h1 h2; do
  label=$([ $proto = h1 ] && echo "HTTP/1.1 4 KiB req/s (wrk)" || echo "HTTP/2 TLS 4 KiB req/s (h2load)")
  printf '%-28s %12s %12s %12s %10s %10s\n' "$label" "${rps[ours.$proto]}" "${rps[nginx.$proto]}" \
    "${rps[caddy.$proto]}" "$(ratio "${rps[ours.$proto]}" "${rps[nginx.$proto]}")" \
    "$(ratio "${rps[ours.$proto]}" "${rps[caddy.$proto]}")"
done
printf '%-28s %12s   (goal <= 16 MiB)\n' "RSS, 256 idle conns (MiB)" "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
per_conn() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 256 }'; }
printf '%-28s %12s   (goal <= 32 kB)\n' "KiB per idle conn, HTTP/1.1" "$(per_conn "$idle_base" "$idle_rss_kib")"
printf '%-28s %12s   (goal <= 32 kB)\n' "KiB per idle conn, TLS" "$(per_conn "$tls_base" "$tls_rss_kib")"
printf '%-28s %12s   (goal <= 32 kB)\n' "KiB per idle conn, HTTP/2" "$(per_conn "$h2_base" "$h2_rss_kib")"
