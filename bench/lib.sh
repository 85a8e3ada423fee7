# Shared by the HTTP benchmark scripts (sourced): a temporary folder removed with the servers when the
# script ends, free loopback ports, vrel-testd and nginx started on it, and wrk runs printed as a row of
# requests per second and 99th-percentile latency of both servers and the ratio of the rates.
#
# The sourcing script sets bench (its name, for messages) and calls bench_init with the vrel-testd path.
# DURATION=10s CONNECTIONS=64 THREADS=2 by default.

duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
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

# rate [WRK ARGS] URL: requests per second and the 99th-percentile latency of one wrk run, as two words;
# errors of the run go to standard error.
rate() {
  local out
  out=$(wrk --latency -t "$threads" -c "$connections" -d "$duration" "$@")
  if grep -q "Socket errors\|Non-2xx" <<<"$out"; then
    echo "$bench: errors in the run against $*:" >&2
    grep "Socket errors\|Non-2xx" <<<"$out" >&2
  fi
  awk '/^Requests\/sec:/ { r = $2 } $1 == "99%" { p = $2 } END { print (r == "" ? "-" : r), (p == "" ? "-" : p) }' <<<"$out"
}

# header LEFT RIGHT: the column titles of the rows below.
header() { printf '%-38s %12s %9s %12s %9s %7s\n' "" "$1" "p99" "$2" "p99" "ratio"; }

# row LABEL URL1 URL2 [WRK ARGS]: both URLs with the same wrk arguments, one line.
row() {
  local label=$1 left=$2 right=$3
  shift 3
  local a ap b bp
  read -r a ap <<<"$(rate "$@" "$left")"
  read -r b bp <<<"$(rate "$@" "$right")"
  printf '%-38s %12s %9s %12s %9s %7s\n' "$label" "$a" "$ap" "$b" "$bp" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
}
