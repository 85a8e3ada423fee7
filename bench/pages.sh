#!/usr/bin/env bash
# The interface's pages at 1,000 hosts: a corvan on a fresh SQLite database, past the first-run wizard, gets
# 1,000 agents' reports posted (the test tree's report generator, 20 services and one failure event each)
# and an administrator logs in through the login form. Then:
# - every page of the interface, one client at a time for a while each (wrk -t 1 -c 1), with its server
#   time taken from corvan's access log (its last field, milliseconds): mean and p99 against the floor
#   of 5 ms;
# - the dashboard loaded in Debian's Chromium, headless (playwright-core as the browser test installs
#   it), LOADS times: the milliseconds from navigation start until the host table and the summary chart
#   are filled and drawn (bench/pages/dashboard.mjs says how that is told), the first load and the
#   median of the others against the floor of 300 ms, each beside the browser's CPU milliseconds for the
#   load (on a loaded machine the wall time holds mostly the wait for a CPU), and the same for the peer
#   loaded after each, the static login page, with the ratios of the dashboard's figures to the peer's.
# Asserts nothing; prints "over the floor" where a figure misses, and the machine's load.
#
# Usage: bench/pages.sh [build folder, default build/bench]   (HOSTS=1000 SERVICES=20 EACH=2s LOADS=9)
set -euo pipefail
bench=pages
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
hosts=${HOSTS:-1000}
services=${SERVICES:-20}
each=${EACH:-2s}
loads=${LOADS:-9}
bench_init "$build/corvan"
for tool in "$build/corvan-pwhash" "$build/agent-reports" python3 sqlite3; do
  command -v "$tool" >/dev/null || { echo "$bench: $tool is missing (make bench builds it)" >&2; exit 1; }
done
browser=1
if ! command -v node >/dev/null || [ ! -x /usr/bin/chromium ] || [ ! -d "$here/../server/test/browser/node_modules/playwright-core" ]; then
  echo "$bench: node, Chromium or playwright-core is missing (scripts/install-deps.sh test installs them): no browser figures" >&2
  browser=""
fi
. "$here/collector/home.sh"

mkdir -p "$dir/reports"
"$build/agent-reports" "$dir/reports" "$hosts" "$services" 1
# Measured once the write-behind has saved every new host: that is the server's steady state.
start_reported "$hosts"
sleep 3
admin_session
# first_id PATH EXPRESSION: what the Python expression makes of the JSON answer of PATH (json.load(sys.stdin)).
first_id() { curl -s -H "$cookie" "$base$1" | python3 -c "import json, sys; print($2)"; }
host=$(first_id "/status/hosts/list" 'json.load(sys.stdin)["records"][0]["id"]')
event=$(first_id "/reports/events/list" 'json.load(sys.stdin)["records"][0]["id"]')
user=$(first_id "/admin/users/list" '[u["id"] for u in json.load(sys.stdin) if u["uname"] == "admin"][0]')
[ -n "$host" ] && [ -n "$event" ] && [ -n "$user" ] || { echo "$bench: no host, event or user to show" >&2; exit 1; }

# The pages: label, then the path asked.
pages=(
  "dashboard" "/index.csp"
  "host status" "/status/hosts/"
  "host detail" "/status/hosts/detail?id=$host"
  "events" "/reports/events/"
  "event details" "/reports/events/details?id=$event"
  "uptime" "/reports/uptime/"
  "host uptime" "/reports/uptime/host/$host"
  "analytics" "/reports/analytics/"
  "admin: general" "/admin/general/"
  "admin: hosts" "/admin/hosts/"
  "admin: host edit" "/admin/hosts/edit?id=$host"
  "admin: users" "/admin/users/"
  "admin: user edit" "/admin/users/edit?id=$user"
  "admin: groups" "/admin/groups/"
  "admin: roles" "/admin/roles/"
  "admin: alerts" "/admin/alerts/"
  "admin: settings" "/admin/settings/"
  "welcome: passwords" "/welcome/2.html"
  "welcome: done" "/welcome/3.html"
  "login page" "/login.html"
)

log=$home/logs/access.log
# server_time PATH: mean and p99 of the access log's milliseconds of the lines for PATH written since $from.
server_time() {
  tail -n +"$((from + 1))" "$log" | awk -v path="$1" '$7 == path { print $NF }' | sort -n |
    awk '{ t[n++] = $1; s += $1 } END { if (!n) { print "- - 0"; exit } i = int(n * 0.99); if (i >= n) i = n - 1; printf "%.2f %s %d\n", s / n, t[i], n }'
}
printf 'corvan with %s hosts of %s services, %s cores, load %s\n' "$hosts" "$services" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-22s %-40s %9s %8s %8s %8s\n' "page (wrk -t 1 -c 1 -d $each)" "path" "requests" "mean ms" "p99 ms" "floor"
for ((i = 0; i < ${#pages[@]}; i += 2)); do
  label=${pages[$i]} path=${pages[$((i + 1))]}
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "$cookie" "$base$path")
  [ "$status" = 200 ] || echo "$bench: $path answers $status" >&2
  [ "$path" = /login.html ] || ! curl -s -H "$cookie" "$base$path" | grep -q v_security_check ||
    echo "$bench: $path answers the login form: the session is gone" >&2
  sleep 1.5 # the access log is flushed within a second
  from=$(wc -l <"$log")
  wrk -t 1 -c 1 -d "$each" -H "$cookie" "$base$path" >/dev/null
  sleep 1.5
  # The access log shows the path without its query.
  read -r mean p99 n <<<"$(server_time "${path%%\?*}")"
  verdict=$(awk -v m="$mean" 'BEGIN { print (m != "-" && m < 5) ? "" : "over the floor" }')
  printf '%-22s %-40s %9s %8s %8s %8s %s\n' "$label" "$path" "$n" "$mean" "$p99" 5 "$verdict"
done

if [ -n "$browser" ]; then
  mkdir -p "$dir/profile"
  node "$here/pages/dashboard.mjs" "$base" "$session" "$loads" "$dir/profile" >"$dir/loads"
  printf '\ndashboard filled in Chromium with %s hosts, %s loads, load %s\n' "$hosts" "$loads" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-40s %10s %8s %12s\n' "" "ms" "floor" "browser cpu"
  read -r first cpu _ <"$dir/loads"
  printf '%-40s %10s %8s %12s\n' "dashboard, first load" "$first" "" "$cpu"
  # median COLUMN: the median of the column over the later loads.
  median() { tail -n +2 "$dir/loads" | awk -v c="$1" '{ print $c }' | sort -g | awk '{ t[NR] = $1 } END { print NR ? t[int((NR + 1) / 2)] : "-" }'; }
  filled=$(median 1)
  verdict=$(awk -v m="$filled" 'BEGIN { print (m != "-" && m < 300) ? "" : "over the floor" }')
  printf '%-40s %10s %8s %12s %s\n' "dashboard filled, median of the rest" "$filled" 300 "$(median 2)" "$verdict"
  printf '%-40s %10s %8s %12s\n' "peer: login page loaded, median" "$(median 3)" "" "$(median 4)"
  printf '%-40s %10s %8s %12s\n' "ratio dashboard / peer" "$(awk -v a="$filled" -v b="$(median 3)" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "" \
    "$(awk -v a="$(median 2)" -v b="$(median 4)" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
fi
