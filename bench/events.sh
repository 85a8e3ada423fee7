#!/usr/bin/env bash
# Events per second from an agent's report to the alert rules' queued action: corvan on a fresh SQLite
# database with one active rule that matches every event and queues one mail action (no mail server, so
# the rows stay queued); every agent reports once (its host is created), then wrk posts the agents'
# reports for the duration, each carrying one failure event. After the stop it counts the stored events
# and the queued actions and prints both per second of the run. Asserts nothing.
#
# Usage: bench/events.sh [build folder, default build/bench]   (DURATION=10s CONNECTIONS=64 THREADS=2)
set -euo pipefail
bench=events
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
build=${1:-build/bench}
agents=${AGENTS:-1000}
services=${SERVICES:-20}
bench_init "$build/corvan"
. "$here/collector/home.sh"
mkdir -p "$dir/reports"
"$build/agent-reports" "$dir/reports" "$agents" "$services" 1
credentials=$(printf 'vigil:vigil' | base64)

port=$(free_port)
make_home sqlite "$port" ""
db=$dir/sqlite/db/corvan.db
sqlite3 "$db" "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (900100, 0, 0, 'every event', 1, 1);
  INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (900101, 900100, 1, 0, 0);
  INSERT INTO actionrowtarget VALUES (900101, 'ops@example.org');"
"$build/corvan" -r "$dir/sqlite" -i >"$dir/sqlite/output" 2>&1 &
pid=$!
pids+=("$pid")
wait_port "$port"
seq 0 $((agents - 1)) | xargs -P 16 -I{} curl -s -o /dev/null -u vigil:vigil -H "Content-Type: text/xml" \
  --data-binary "@$dir/reports/report-{}.xml" "http://127.0.0.1:$port/collector/"
sleep 4 # the first reports' writes and events
before_events=$(sqlite3 "$db" "SELECT COUNT(*) FROM event")
before_actions=$(sqlite3 "$db" "SELECT COUNT(*) FROM actionqueue")
start=$(date +%s.%N)
out=$(wrk --latency -t "$threads" -c "$connections" -d "$duration" -s "$here/collector/post-reports.lua" \
  "http://127.0.0.1:$port/collector/" -- "$dir/reports" "$agents" "$credentials")
grep "Socket errors\|Non-2xx" <<<"$out" >&2 || true
kill -TERM "$pid"
wait "$pid" || true
end=$(date +%s.%N)
posted=$(awk '$2 == "requests" && $3 == "in" { print $1 }' <<<"$out")
events=$(($(sqlite3 "$db" "SELECT COUNT(*) FROM event") - before_events))
actions=$(($(sqlite3 "$db" "SELECT COUNT(*) FROM actionqueue") - before_actions))
printf 'events: %s reports with an event posted in %s (wrk -t %s -c %s), %s agents x %s services\n' "$posted" "$duration" \
  "$threads" "$connections" "$agents" "$services"
awk -v e="$events" -v a="$actions" -v start="$start" -v end="$end" 'BEGIN { t = end - start
  printf "events: %d events stored, %d actions queued, in %.1f s from the first post to the end of the stop: %.0f events/s, %.0f queued actions/s\n", e, a, t, e / t, a / t }'
