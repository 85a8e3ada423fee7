#!/usr/bin/env bash
# What agents' reports cost the other requests of the connectors' loops: a static file's latency (its
# p99, from wrk on 4 connections) while 8 known agents post their reports without pause on 8
# connections, first reports of 60 services and then reports of the largest size an agent sends (19,999
# services, about 7 MB), beside the same file when nothing else runs; the ratio of the two loaded p99s
# says how much more a large report holds up the loops than a usual one. A corvan on a fresh SQLite
# home; both sets of agents are posted once first, so that every report measured is a known agent's.
# Prints figures; asserts nothing.
#
# Usage: bench/big-reports.sh [build folder, default build/bench]   (DURATION=10s AGENTS=8 SERVICES=19999)
set -euo pipefail
bench=big-reports
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
agents=${AGENTS:-8}
big=${SERVICES:-19999}
bench_init "$build/corvan"
for tool in "$build/corvan-pwhash" "$build/agent-reports" python3 sqlite3; do
  [ -x "$tool" ] || command -v "$tool" >/dev/null || { echo "$bench: $tool is missing (make bench builds it)" >&2; exit 1; }
done
. "$here/collector/home.sh"
credentials=$(printf 'vigil:vigil' | base64)

mkdir -p "$dir/small" "$dir/big"
"$build/agent-reports" "$dir/small" "$agents" 60
"$build/agent-reports" "$dir/big" "$agents" "$big"
# The large reports' agents are others than the small ones': a host keeps the services it was sent.
sed -i 's/bench-agent-/bench-large-/; s/bench-\([0-9]*\)\.example\.org/bench-large-\1.example.org/g' "$dir"/big/report-*.xml

start_fresh
python3 "$here/collector/post-all.py" "$dir/small" "$agents" "$port" "$bench"
python3 "$here/collector/post-all.py" "$dir/big" "$agents" "$port" "$bench"
services=$((agents * (60 + 1) + agents * (big + 1)))
for _ in $(seq 1 600); do
  [ "$(sqlite3 "$home/db/corvan.db" "SELECT COUNT(*) FROM service")" -ge "$services" ] && break
  sleep 1
done

static=$base/assets/corvan.css
curl -sf -o /dev/null "$static" || { echo "$bench: $static is not served" >&2; exit 1; }

# p99 [wrk output]: the 99th-percentile latency in milliseconds.
p99() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    printf "%.2f", v * (unit == "us" ? 0.001 : unit == "s" ? 1000 : 1) }' <<<"$1"
}

# static_p99: a static file asked for DURATION on 4 connections.
static_p99() {
  p99 "$(wrk --latency -t 1 -c 4 -d "$duration" "$static")"
}

# loaded FOLDER: the static file's p99 while 8 connections post the folder's reports; the reports
# answered a second go to standard error's line.
loaded() {
  local folder=$1 seconds out
  seconds=$((${duration%s} + 4))
  wrk -t "$agents" -c "$agents" -d "${seconds}s" -s "$here/collector/post-reports.lua" "$base/collector/" -- \
    "$folder" "$agents" "$credentials" >"$dir/posts.out" 2>&1 &
  local poster=$!
  sleep 2
  out=$(static_p99)
  wait "$poster" || true
  echo "$out $(awk '/^Requests\/sec:/ { print $2 }' "$dir/posts.out")"
}

printf '%s agents on %s connections, %s cores; a report of 60 services is %s bytes, of %s services %s bytes\n' \
  "$agents" "$agents" "$(nproc)" "$(wc -c <"$dir/small/report-0.xml")" "$big" "$(wc -c <"$dir/big/report-0.xml")"
echo "load: $(uptime)"
idle=$(static_p99)
read -r small small_rate <<<"$(loaded "$dir/small")"
read -r large large_rate <<<"$(loaded "$dir/big")"
printf '%-52s %12s %12s\n' "" "static p99" "reports/s"
printf '%-52s %10s ms %12s\n' "idle" "$idle" "-"
printf '%-52s %10s ms %12s\n' "8 agents posting reports of 60 services" "$small" "$small_rate"
printf '%-52s %10s ms %12s\n' "8 agents posting reports of $big services" "$large" "$large_rate"
awk -v a="$large" -v b="$small" 'BEGIN { if (b > 0) printf "ratio of the large reports p99 to the small reports p99: %.2f (target: within 3)\n", a / b }'
