#!/usr/bin/env bash
# Host status of the interface at 10,000 hosts, beside nginx serving the same JSON from a file: a corvan
# on a fresh SQLite database gets 10,000 agents' reports posted (the test tree's report generator), an
# administrator logs in through the login form, and wrk asks for the default page of the host list
# (/status/hosts/list: 15 hosts), the summary and the whole list (results=10000, no gzip). Each row gives
# requests/s, p99 and the server's CPU microseconds per request of both; then the server time of each
# answer from corvan's access log (its last field, milliseconds) with one client at a time, against the
# floors: whole list under 20 ms, default page under 3 ms, summary under 2 ms.
#
# Then the lock stall: for 30 s, 200 agents post their reports at 200/s while 16 clients with small
# receive buffers read the whole list at 1 KB/s; the collector's p99 beside the same run without the
# readers, which must stay within 1.5x of it. Asserts nothing; prints "over the floor" where a figure misses.
#
# Usage: bench/status.sh [build folder, default build/bench]
#   (DURATION=10s CONNECTIONS=128 THREADS=4 for the rate rows; HOSTS=10000 SERVICES=20 STALL=30 READERS=16)
set -euo pipefail
bench=status
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
hosts=${HOSTS:-10000}
services=${SERVICES:-20}
stall=${STALL:-30}
readers=${READERS:-16}
bench_init "$build/corvan"
for tool in "$build/corvan-pwhash" "$build/agent-reports" python3; do
  command -v "$tool" >/dev/null || { echo "$bench: $tool is missing (make bench builds it)" >&2; exit 1; }
done
. "$here/collector/home.sh"

mkdir -p "$dir/reports"
"$build/agent-reports" "$dir/reports" "$hosts" "$services"
# Measured once the write-behind has saved every new host: that is the server's steady state.
start_reported "$hosts"
sleep 5
admin_session
total=$(curl -s -H "$cookie" "$base/status/hosts/summary" | python3 -c '
import json, sys; print(sum(s["data"] for s in json.load(sys.stdin)["status"]))')
[ "$total" = "$hosts" ] || { echo "$bench: the summary counts $total hosts, not $hosts" >&2; exit 1; }

# The same answers as files for nginx.
mkdir -p "$dir/nginx/www"
chmod 755 "$dir/nginx/www"
paths=("/status/hosts/list" "/status/hosts/summary" "/status/hosts/list?results=10000")
files=("list-default.json" "summary.json" "list-all.json")
for i in 0 1 2; do
  curl -s -H "$cookie" -o "$dir/nginx/www/${files[$i]}" "$base${paths[$i]}"
done
nport=$(free_port)
nginx_ports=$nport
start_nginx "  server {
    listen 127.0.0.1:$nport;
    root $dir/nginx/www;
    location / { default_type text/plain; }
  }"
wait_port "$nport"

printf 'corvan with %s hosts of %s services (%s bytes the whole list), wrk -t %s -c %s -d %s, %s cores, load %s\n' \
  "$hosts" "$services" "$(wc -c <"$dir/nginx/www/list-all.json")" "$threads" "$connections" "$duration" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
header "corvan req/s" "nginx req/s"
labels=("list, default page" "summary" "list, all hosts")
for i in 0 1 2; do
  c=$connections
  [ "$i" = 2 ] && c=16 # 128 copies of 2 MB at once measure the loopback more than the server
  connections=$c row "${labels[$i]}" "$base${paths[$i]}" "http://127.0.0.1:$nport/${files[$i]}" -H "$cookie"
done

# Server time from the access log: one client, so that the figure is the answer's own.
log=$home/logs/access.log
# server_time PATH: mean and p99 of the access log's milliseconds of the lines for PATH written since $from.
server_time() {
  tail -n +"$((from + 1))" "$log" | awk -v path="$1" '$7 == path { print $NF }' | sort -n |
    awk '{ t[n++] = $1; s += $1 } END { if (!n) { print "- -"; exit } i = int(n * 0.99); if (i >= n) i = n - 1; printf "%.2f %d\n", s / n, t[i] }'
}
printf '\n%-38s %10s %8s %8s\n' "server time, one client (access log)" "mean ms" "p99 ms" "floor ms"
floors=(3 2 20)
for i in 0 1 2; do
  sleep 1.5 # the access log is flushed within a second
  from=$(wc -l <"$log")
  wrk -t 1 -c 1 -d 5s -H "$cookie" "$base${paths[$i]}" >/dev/null
  sleep 1.5
  # The access log shows the path without its query.
  read -r mean p99 <<<"$(server_time "${paths[$i]%%\?*}")"
  [ "$mean" = "-" ] && { echo "$bench: no access-log line for ${paths[$i]}; the last one:" >&2; tail -1 "$log" >&2; }
  verdict=$(awk -v m="$mean" -v f="${floors[$i]}" 'BEGIN { print (m != "-" && m < f) ? "" : "over the floor" }')
  printf '%-38s %10s %8s %8s %s\n' "${labels[$i]}" "$mean" "$p99" "${floors[$i]}" "$verdict"
done

# ---- The lock stall: slow readers of the whole list beside posting agents.
agents=200
credentials=$(printf 'vigil:vigil' | base64)
collector_p99() {
  wrk --latency -t 4 -c "$agents" -d "${stall}s" -s "$here/collector/post-reports.lua" "$base/collector/" \
    -- "$dir/reports" "$agents" "$credentials" "$agents" "$agents" | awk '$1 == "99%" { print $2 }'
}
# to_ms 12.3ms|1.2s|800us: milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000; print n }'; }
alone=$(collector_p99)
python3 - "$port" "$session" "$readers" "$stall" >"$dir/readers.out" 2>&1 <<'EOF' &
import socket, sys, threading, time
port, session, readers, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
request = ("GET /status/hosts/list?results=10000 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vsessionid=%s\r\n\r\n" % session).encode()
got = []
def read():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    n, end = 0, time.time() + seconds
    try:
        while time.time() < end:
            data = s.recv(1024)
            if not data:
                break
            n += len(data)
            time.sleep(1)
    except OSError:
        pass  # the server gives a reader up after connectionTimeout
    got.append(n)
    s.close()
threads = [threading.Thread(target=read) for _ in range(readers)]
[t.start() for t in threads]
[t.join() for t in threads]
print("readers got %d bytes each on average" % (sum(got) / max(len(got), 1)))
EOF
reader=$!
sleep 2 # the readers are stuck in their answers before the agents start
stalled=$(collector_p99)
wait "$reader" || true
printf '\nlock stall: %s agents posting at %s/s for %ss, %s clients reading the whole list at 1 KB/s (%s)\n' \
  "$agents" "$agents" "$stall" "$readers" "$(cat "$dir/readers.out")"
printf '%-38s %10s\n%-38s %10s\n' "collector p99 without the readers" "$alone" "collector p99 with the readers" "$stalled"
awk -v a="$(to_ms "$alone")" -v b="$(to_ms "$stalled")" 'BEGIN {
  r = a > 0 ? b / a : 0; printf "%-38s %10.2f %s\n", "ratio (at most 1.50)", r, r <= 1.5 ? "" : "over the floor" }'
