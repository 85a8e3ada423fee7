# Shared by the HTTP benchmark scripts (sourced): a temporary folder removed with the servers when the
# script ends, free loopback ports, vrel-testd and nginx started on it, and wrk runs printed as a row of
# requests per second and 99th-percentile latency of both servers and the ratio of the rates.
#
# The sourcing script sets bench (its name, for messages) and calls bench_init with the vrel-testd path.
# DURATION=10s CONNECTIONS=128 THREADS=4 by default. Beside each rate goes the server's CPU time per
# request (user and system, from /proc before and after the run, all of nginx's processes counted).

duration=${DURATION:-10s}
connections=${CONNECTIONS:-128}
threads=${THREADS:-4}
pids=()

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$dir/nginx/nginx.pid" ] && kill "$(cat "$dir/nginx/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}

# bench_init TESTD: checks the tools, makes $dir (with home/ and nginx/ in it) and removes it on exit.
bench_init() {
  testd=$1
  for tool in wrk nginx openssl curl; do
    command -v "$tool" >/dev/null || { echo "$bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
  [ -x "$testd" ] || { echo "$bench: $testd is missing (make bench builds it)" >&2; exit 1; }
  dir=$(mktemp -d "/tmp/vrel-$bench-XXXXXX")
  trap bench_cleanup EXIT
  mkdir -p "$dir/home/logs" "$dir/home/conf" "$dir/home/docroot" "$dir/nginx"
  chmod 755 "$dir" "$dir/home" "$dir/home/docroot" "$dir/nginx" # nginx's workers run as another user
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$bench: nothing listens on port $1" >&2
  exit 1
}

# start_testd CONNECTORS HOST_ATTRIBUTES: vrel-testd on $dir/home with the connector elements given and
# one host, localhost, whose root context serves home/docroot.
start_testd() {
  cat >"$dir/home/conf/server.xml" <<EOF
<Server>
 <Service>
$1
  <Engine defaultHost="localhost">
   <Host name="localhost" appBase="."$2>
    <Context path="" docBase="docroot"/>
   </Host>
  </Engine>
 </Service>
</Server>
EOF
  "$testd" "$dir/home" >"$dir/testd.out" 2>&1 &
  pids+=($!)
}

# start_nginx SERVERS: nginx with the server blocks given, everything it writes kept in $dir/nginx.
start_nginx() {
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
$1
}
EOF
  nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" -g 'daemon on;' 2>"$dir/nginx/start.err" \
    || { cat "$dir/nginx/start.err" >&2; exit 1; }
}

# make_certificate NAME: NAME.crt and NAME.key for localhost in $dir/home/conf.
make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$dir/home/conf/$1.key" -out "$dir/home/conf/$1.crt" 2>/dev/null
}

# server_pids URL: the processes of the server that listens on URL's port: nginx's master and workers when
# the port is one of $nginx_ports (set by the sourcing script), vrel-testd otherwise.
server_pids() {
  local port
  port=$(sed -E 's|^[a-z]+://[^:/]+:([0-9]+).*|\1|' <<<"$1")
  if [[ " ${nginx_ports:-} " == *" $port "* ]]; then
    local master
    master=$(cat "$dir/nginx/nginx.pid")
    echo "$master" $(pgrep -P "$master")
  else
    echo "${pids[0]}"
  fi
}

# cpu_ticks PID...: user and system clock ticks the processes have used so far.
cpu_ticks() {
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}

# rate [WRK ARGS] URL: requests per second, the 99th-percentile latency and the server's CPU microseconds
# per request of one wrk run, as three words; errors of the run go to standard error.
rate() {
  local out before after server
  server=$(server_pids "${@: -1}")
  before=$(cpu_ticks $server)
  out=$(wrk --latency -t "$threads" -c "$connections" -d "$duration" "$@")
  after=$(cpu_ticks $server)
  if grep -q "Socket errors\|Non-2xx" <<<"$out"; then
    echo "$bench: errors in the run against $*:" >&2
    grep "Socket errors\|Non-2xx" <<<"$out" >&2
  fi
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /^Requests\/sec:/ { r = $2 } $1 == "99%" { p = $2 } / requests in / { n = $1 }
    END { print (r == "" ? "-" : r), (p == "" ? "-" : p), (n > 0 ? sprintf("%.1f", ticks * 1e6 / hz / n) : "-") }' <<<"$out"
}

# header LEFT RIGHT: the column titles of the rows below (cpu: the server's CPU microseconds per request).
header() {
  printf '%-38s %12s %9s %7s %12s %9s %7s %7s\n' "" "$1" "p99" "cpu us" "$2" "p99" "cpu us" "ratio"
}

# row LABEL URL1 URL2 [WRK ARGS]: both URLs with the same wrk arguments, one line.
row() {
  local label=$1 left=$2 right=$3
  shift 3
  local a ap ac b bp bc
  read -r a ap ac <<<"$(rate "$@" "$left")"
  read -r b bp bc <<<"$(rate "$@" "$right")"
  printf '%-38s %12s %9s %7s %12s %9s %7s %7s\n' "$label" "$a" "$ap" "$ac" "$b" "$bp" "$bc" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
}
