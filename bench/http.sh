#!/usr/bin/env bash
# HTTP throughput of vrel-testd beside nginx, both on loopback, serving the same 1 KiB answer to the same
# wrk settings: plain keep-alive, TLS keep-alive and TLS with a new connection per request. Prints the
# requests per second of each and their ratio; asserts nothing.
#
# Usage: bench/http.sh [path/to/vrel-testd]   (DURATION=10s CONNECTIONS=64 THREADS=2 by default)
set -euo pipefail

testd=${1:-build/bench/vrel-testd}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
for tool in wrk nginx openssl; do
  command -v "$tool" >/dev/null || { echo "http.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$testd" ] || { echo "http.sh: $testd is missing (make bench builds it)" >&2; exit 1; }

dir=$(mktemp -d /tmp/vrel-http-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$dir/nginx/nginx.pid" ] && kill "$(cat "$dir/nginx/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "http.sh: nothing listens on port $1" >&2
  exit 1
}

# One certificate for both servers.
mkdir -p "$dir/home/logs" "$dir/home/conf" "$dir/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$dir/home/conf/localhost.key" -out "$dir/home/conf/localhost.crt" 2>/dev/null
head -c 1024 /dev/zero | tr '\0' 'x' >"$dir/nginx/1k"
chmod 755 "$dir" "$dir/nginx" && chmod 644 "$dir/nginx/1k" # nginx's workers run as another user

vhttp=$(free_port); vhttps=$(free_port); nhttp=$(free_port); nhttps=$(free_port)
"$testd" "$dir/home" "$vhttp" "$vhttps" >"$dir/testd.out" 2>&1 &
pids+=($!)

cat >"$dir/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  keepalive_requests 100;
  server {
    listen 127.0.0.1:$nhttp;
    listen 127.0.0.1:$nhttps ssl;
    ssl_certificate $dir/home/conf/localhost.crt;
    ssl_certificate_key $dir/home/conf/localhost.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /big { default_type text/plain; alias $dir/nginx/1k; }
  }
}
EOF
nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" -g 'daemon on;' 2>"$dir/nginx/start.err" \
  || { cat "$dir/nginx/start.err" >&2; exit 1; }
for p in "$vhttp" "$vhttps" "$nhttp" "$nhttps"; do wait_port "$p"; done

# Requests per second of one wrk run.
rate() {
  local out
  out=$(wrk -t "$threads" -c "$connections" -d "$duration" "$@")
  if grep -q "Socket errors\|Non-2xx" <<<"$out"; then
    echo "http.sh: errors in the run against $*:" >&2
    grep "Socket errors\|Non-2xx" <<<"$out" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

printf 'wrk -t %s -c %s -d %s, 1 KiB answer, nginx with worker_processes auto on %s cores\n' \
  "$threads" "$connections" "$duration" "$(nproc)"
printf '%-28s %14s %14s %8s\n' "" "vrel-testd" "nginx" "ratio"
run() {
  local label=$1 vurl=$2 nurl=$3
  shift 3
  local v n
  v=$(rate "$@" "$vurl")
  n=$(rate "$@" "$nurl")
  printf '%-28s %14s %14s %8s\n' "$label" "$v" "$n" "$(awk -v a="$v" -v b="$n" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
}
run "http keep-alive req/s" "http://127.0.0.1:$vhttp/big?n=1024" "http://127.0.0.1:$nhttp/big?n=1024"
run "https keep-alive req/s" "https://127.0.0.1:$vhttps/big?n=1024" "https://127.0.0.1:$nhttps/big?n=1024"
run "https new connection req/s" "https://127.0.0.1:$vhttps/big?n=1024" "https://127.0.0.1:$nhttps/big?n=1024" \
  -H "Connection: close"
