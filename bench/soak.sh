#!/usr/bin/env bash
# A soak run: 1,000 agents report about once a second each (RATE reports/s in all) for MINUTES minutes
# to corvan on a fresh SQLite database, each report carrying one failure event, with an active rule that
# mails every event to one recipient through a local mail server (digests every 5 s, limits high enough
# that every event is listed). Prints the server's resident memory and open descriptors after the first
# minute, in the middle and at the end, then stops it and compares the events stored, the actions
# queued and the events listed in the mails received. Asserts nothing; not part of `make bench`.
#
# Usage: bench/soak.sh [build folder, default build/bench]   (MINUTES=10 RATE=1000 CONNECTIONS=200 THREADS=4)
set -euo pipefail
bench=soak
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
minutes=${MINUTES:-10}
rate=${RATE:-1000}
connections=${CONNECTIONS:-200}
threads=${THREADS:-4}
agents=1000
bench_init "$build/corvan"
. "$here/collector/home.sh"
mkdir -p "$dir/reports" "$dir/mail"
"$build/agent-reports" "$dir/reports" "$agents" 10 1
credentials=$(printf 'vigil:vigil' | base64)

# The recording mail server of the tests, on loopback with a certificate made here.
openssl req -x509 -days 2 -subj /CN=localhost -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$dir/mail/key.pem" -out "$dir/mail/cert.pem" >/dev/null 2>&1
/usr/bin/python3 "$source_dir/server/test/notification/smtp-server.py" --dir "$dir/mail" --cert "$dir/mail/cert.pem" \
  --key "$dir/mail/key.pem" >"$dir/mail/ready" 2>"$dir/mail/log" &
pids+=($!)
for _ in $(seq 1 100); do grep -q ready "$dir/mail/ready" && break; sleep 0.1; done
mailport=$(awk '{ print $2 }' "$dir/mail/ready")

port=$(free_port)
make_home sqlite "$port" ""
db=$dir/sqlite/db/corvan.db
sqlite3 "$db" "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (900100, 0, 0, 'every event', 1, 1);
  INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (900101, 900100, 1, 0, 0);
  INSERT INTO actionrowtarget VALUES (900101, 'ops@example.org');
  INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) VALUES (900001, 'localhost', $mailport, '', '', 0, 1);
  UPDATE messagequeue SET flush=5, maxmsgsize=1073741824, maxmsgevents=100000000;
  UPDATE messageformat SET contenttype=1 WHERE id=1;"
"$build/corvan" -r "$dir/sqlite" -i >"$dir/sqlite/output" 2>&1 &
pid=$!
pids+=("$pid")
wait_port "$port"

sample() {
  printf '%-22s resident %8s KB, %5s descriptors\n' "$1" "$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")" \
    "$(ls "/proc/$pid/fd" | wc -l)"
}
wrk -t "$threads" -c "$connections" -d "${minutes}m" -s "$here/collector/post-reports.lua" \
  "http://127.0.0.1:$port/collector/" -- "$dir/reports" "$agents" "$credentials" "$rate" "$connections" >"$dir/wrk.out" &
wrkpid=$!
sleep 60
sample "after 1 minute"
middle=$((minutes * 30 - 60))
[ "$middle" -le 0 ] || sleep "$middle"
sample "after $((minutes / 2)) minutes"
wait "$wrkpid" || true
sample "after $minutes minutes"
grep "Requests/sec\|Socket errors\|Non-2xx\|requests in" "$dir/wrk.out" || true
sleep 15 # the last digests
kill -TERM "$pid"
wait "$pid" || true
events=$(sqlite3 "$db" "SELECT COUNT(*) FROM event WHERE event=1")
queued=$(sqlite3 "$db" "SELECT COUNT(*) FROM actionqueue")
unsent=$(sqlite3 "$db" "SELECT COUNT(*) FROM message")
mails=$(ls "$dir/mail" | grep -c '\.eml$' || true)
listed=$(cat "$dir/mail"/*.eml 2>/dev/null | grep -c '^Host: ' || true)
printf 'soak: %s failure events stored; %s mails received listing %s events; %s actions still queued, %s messages unsent\n' \
  "$events" "$mails" "$listed" "$queued" "$unsent"
