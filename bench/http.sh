#!/usr/bin/env bash
# HTTP throughput of vrel-testd beside nginx, both on loopback, serving the same 1 KiB answer to the same
# wrk settings: plain keep-alive, TLS keep-alive and TLS with a new connection per request, resuming the
# session (wrk offers its last one; both servers resume by default) and with resumption off on both servers.
# vrel-testd answers from /quick, a servlet that runs on the loop that read the request; the rows marked
# "servlet on a processor" ask /big, the same servlet handed to the processor pool as servlets that may
# wait (on the database, say) are.
# Prints the requests per second and the 99th-percentile latency of each and the ratio of the rates;
# asserts nothing.
#
# Usage: bench/http.sh [path/to/vrel-testd]   (DURATION=10s CONNECTIONS=128 THREADS=4 by default)
set -euo pipefail
bench=http
. "$(dirname "$0")/lib.sh"
bench_init "${1:-build/bench/vrel-testd}"

# One certificate for both servers.
make_certificate localhost
head -c 1024 /dev/zero | tr '\0' 'x' >"$dir/nginx/1k"
chmod 644 "$dir/nginx/1k"

vhttp=$(free_port); vhttps=$(free_port); vfull=$(free_port); nhttp=$(free_port); nhttps=$(free_port); nfull=$(free_port)
start_testd "  <Connector address=\"127.0.0.1\" port=\"$vhttp\"/>
  <Connector address=\"127.0.0.1\" port=\"$vhttps\" Secure=\"true\"/>
  <Connector address=\"127.0.0.1\" port=\"$vfull\" Secure=\"true\" tlsResumption=\"false\"/>" \
  ' certificate="conf/localhost.crt" certificateKey="conf/localhost.key"'
nginx_ports="$nhttp $nhttps $nfull"
start_nginx "  server {
    listen 127.0.0.1:$nhttp;
    listen 127.0.0.1:$nhttps ssl;
    ssl_certificate $dir/home/conf/localhost.crt;
    ssl_certificate_key $dir/home/conf/localhost.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /big { default_type text/plain; alias $dir/nginx/1k; }
  }
  server {
    listen 127.0.0.1:$nfull ssl;
    ssl_certificate $dir/home/conf/localhost.crt;
    ssl_certificate_key $dir/home/conf/localhost.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets off;
    ssl_session_cache off;
    location = /big { default_type text/plain; alias $dir/nginx/1k; }
  }"
for p in "$vhttp" "$vhttps" "$vfull" "$nhttp" "$nhttps" "$nfull"; do wait_port "$p"; done

printf 'wrk -t %s -c %s -d %s, 1 KiB answer, nginx with worker_processes auto on %s cores\n' \
  "$threads" "$connections" "$duration" "$(nproc)"
header vrel-testd nginx
row "http keep-alive req/s" "http://127.0.0.1:$vhttp/quick?n=1024" "http://127.0.0.1:$nhttp/big?n=1024"
row "http keep-alive, servlet on a processor" "http://127.0.0.1:$vhttp/big?n=1024" "http://127.0.0.1:$nhttp/big?n=1024"
row "https keep-alive req/s" "https://127.0.0.1:$vhttps/quick?n=1024" "https://127.0.0.1:$nhttps/big?n=1024"
row "https keep-alive, servlet on a processor" "https://127.0.0.1:$vhttps/big?n=1024" "https://127.0.0.1:$nhttps/big?n=1024"
row "https new connection req/s" "https://127.0.0.1:$vhttps/quick?n=1024" "https://127.0.0.1:$nhttps/big?n=1024" \
  -H "Connection: close"
row "https new connection, resumption off" "https://127.0.0.1:$vfull/quick?n=1024" "https://127.0.0.1:$nfull/big?n=1024" \
  -H "Connection: close"

# Plain keep-alive requests while six other clients make new TLS connections without resumption as fast
# as the server takes them: a handshake must not hold up the connections around it, so the p99 here is
# set beside the plain keep-alive row's above.
flood() {
  wrk -t 6 -c 6 -d "$duration" -H "Connection: close" "$1" >/dev/null 2>&1 &
  flooder=$!
  sleep 0.5
  rate "$2"
  kill "$flooder" 2>/dev/null || true
  wait "$flooder" 2>/dev/null || true
}
read -r a ap ac <<<"$(flood "https://127.0.0.1:$vfull/quick?n=1024" "http://127.0.0.1:$vhttp/quick?n=1024")"
read -r b bp bc <<<"$(flood "https://127.0.0.1:$nfull/big?n=1024" "http://127.0.0.1:$nhttp/big?n=1024")"
printf '%-38s %12s %9s %7s %12s %9s %7s %7s\n' "http under a TLS handshake flood" "$a" "$ap" "$ac" "$b" "$bp" "$bc" \
  "$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
