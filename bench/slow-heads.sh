#!/usr/bin/env bash
# Connections held from a few addresses against what others ask meanwhile: a corvan on a fresh SQLite
# home with the shipped conf/server.xml (one known agent, past the first-run wizard). The static file
# /assets/corvan.css and the agent's report posted to /collector/ are each asked one after the other, a
# new connection each try, about four times a second, and the administrator logs in through the form
# about once a second: first on the idle server, then in each phase while 1 or 5 loopback addresses
# (127.0.0.2 on) hold CONNECTIONS connections each, connecting again as soon as the server closes one:
# heads that never end ("POST /v_security_check HTTP/1.1", "Host:", then a header line every 4 s), bodies
# never sent (a whole login head announcing 100 or 1,000,000 bytes, then a byte every 4 s), kept
# connections idle after one answered GET (one more every 10 s), answers never read (50 pipelined GETs
# of /js/pages/alerts.js with a 4 KB receive buffer) and a mix of the four; then 762 addresses with 6
# slow heads each (a header line every 3 s) beside honest 200 KB agent reports sent at 20 KB/s and a
# kept-alive browser, and 762 addresses with 6 complete requests each for the processors at once; and,
# from 762 addresses (127.0.0.2 on) with 5 connections each, a POST of the style sheet with a gzip body
# of some 300 bytes that inflates to 250,000, announcing 64 bytes more than it sends, then silence,
# beside the server's resident memory idle and at its peak (slow-heads/run.py says more). Then what
# request bodies cost while they come (slow-heads/bodies.py): one address filling the temporary files
# (21 bodies to 1 GiB less 512 bytes) and the bodies' buffers (128 of 256,000 bytes less 20), then a
# byte every 15 s on each; 16 addresses x 256 bodies of 100,000 bytes, 1,100 in their first 0.6 s after
# the head, then a byte every 500 ms; 10 x 256 bodies announcing 50,000,000 bytes, none sent, and 8 x 256
# of them at 1.25 KB/s;
# 32 x 2 gzip login forms of 49.8 KB that inflate to 51,200,000 bytes, and 6 gzip reports of the agent
# that inflate to as many bytes of 0xFF, each sent again once answered; 1 x 8 gzip login forms of
# 1,105 bytes that inflate past the 1 MiB form bound, each sent again once answered 413 (the lines the
# refusals add to the error log); 64 addresses x 1 gzip multipart report of the agent (about 50 KB) that
# inflates to 51,199,000 bytes of empty named parts, and the same bodies sent as text/xml, each sent
# again once answered; beside each, the server's
# resident memory, descriptors and body files (count and bytes on disk) idle, at their peak and 5 s
# after, with 4 agents posting 200 KB reports at 20 KB/s and a kept-alive browser beside the usual
# tries. Prints the tries, those answered, p50 and p95 of each and how the others failed, idle beside
# each phase; then the lines the error log gained, by kind (for the body phases, each phase's own).
# Asserts nothing.
#
# Usage: bench/slow-heads.sh [build folder, default build/bench]   (DURATION=12 seconds each phase,
#        CONNECTIONS=1000, PHASES="heads:5 body:1 body:5 body-1m:1 body-1m:5 kept:1 kept:5 unread:1
#        unread:5 mix:5 decoys:762 queued:762 gzip:762:5 spool:1 trickle:16:256 files:10:256
#        files-slow:8:256 gzip-form:32:2 gzip-report:1:6 refused-form:1:8 gzip-multipart:64:1
#        gzip-multipart-xml:64:1", each KIND:ADDRESSES, or
#        KIND:ADDRESSES:CONNECTIONS; DESCRIPTORS=N runs the server and the bench's clients under that
#        descriptor limit instead of the hard one)
set -euo pipefail
bench=slow-heads
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
seconds=${DURATION:-12}
seconds=${seconds%s}
per_address=${CONNECTIONS:-1000}
phases_default="heads:5 body:1 body:5 body-1m:1 body-1m:5 kept:1 kept:5 unread:1 unread:5 mix:5 decoys:762 queued:762"
phases_default+=" gzip:762:5 spool:1 trickle:16:256 files:10:256 files-slow:8:256 gzip-form:32:2 gzip-report:1:6"
phases_default+=" refused-form:1:8 gzip-multipart:64:1 gzip-multipart-xml:64:1"
read -r -a phases <<<"${PHASES:-$phases_default}"
bench_init "$build/corvan"
for tool in "$build/corvan-pwhash" sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "$bench: $tool is missing (make bench builds it)" >&2; exit 1; }
done
. "$here/collector/home.sh"

# The agent's report: the documented minimal one, without its event (each would be saved and matched).
cat >"$dir/report.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<vigil id="5f0c3e9a2b7d41c8" incarnation="1700000000" version="5.33.0">
 <server><localhostname>web-01.example.net</localhostname><poll>30</poll><uptime>86400</uptime></server>
 <platform><name>Linux</name><release>6.1.0</release><machine>x86_64</machine><cpu>4</cpu><memory>8047260</memory><swap>1048572</swap></platform>
 <services>
  <service name="web-01.example.net"><type>5</type><status>0</status><monitor>1</monitor>
   <system><load><avg01>0.42</avg01></load><cpu><user>3.1</user><system>1.2</system><wait>0.1</wait></cpu>
   <memory><percent>41.7</percent><kilobyte>3355443</kilobyte></memory></system></service>
  <service name="nginx"><type>3</type><status>0</status><monitor>1</monitor></service>
 </services>
</vigil>
XML

# DESCRIPTORS: the descriptor limit of the server and of the bench's clients (the hard one by default).
[ -z "${DESCRIPTORS:-}" ] || ulimit -n "$DESCRIPTORS"
start_fresh
status=$(curl -s -o /dev/null -w '%{http_code}' -u vigil:vigil -H 'Content-Type: text/xml' \
  --data-binary @"$dir/report.xml" "$base/collector/")
[ "$status" = 200 ] || { echo "$bench: the first report was answered $status" >&2; exit 1; }
log=$home/logs/error.log
lines_before=$(wc -l <"$log")

printf 'corvan %s, shipped server.xml, descriptor limit %s, %s cores; %s s each\n' "$base" "$(ulimit -Hn)" "$(nproc)" "$seconds"
SERVER_PID=${pids[0]} WORK_DIR=$home/work ERROR_LOG=$log python3 -B "$here/slow-heads/run.py" "$port" "$dir/report.xml" "$seconds" "$per_address" "${phases[@]}"

# The error log's new lines, each kind once with its count (client addresses and numbers left out).
echo "error log lines meanwhile: $(($(wc -l <"$log") - lines_before))"
tail -n +"$((lines_before + 1))" "$log" | sed -E 's/^[0-9-]+ [0-9:.]+ //; s/^\[[^]]*\] //; s/\[client [^]]*\] //; s/[0-9]+/N/g' | sort | uniq -c |
  sort -rn | head -8
