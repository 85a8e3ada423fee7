#!/usr/bin/env bash
# The start of a server with many users beside one with the built-in users only: a corvan home on
# SQLite is started RUNS times as made (the built-in users), then START_USERS users are added (a third
# with a default password, the rest with passwords of their own, every one a libsodium hash as the
# server writes it) and it is started RUNS times again. Printed: the median time from the program's
# launch until its port answers an HTTP request, for both, and their ratio; then, for the home with the
# users, the p50 and the longest of LOGINS form logins of users of their own while the password audit
# runs and once it is done (each a different user, so each needs its password check), and how long after
# the launch the audit had told its last finding (verbose output counted). Asserts nothing.
#
# Usage: bench/start-users.sh [build folder, default build/bench]   (START_USERS=1000 RUNS=5 LOGINS=20)
set -euo pipefail
bench=start-users
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
users=${START_USERS:-1000}
runs=${RUNS:-5}
logins=${LOGINS:-20}
bench_init "$build/corvan"
command -v sqlite3 >/dev/null || { echo "$bench: sqlite3 is missing" >&2; exit 1; }
[ -x "$build/corvan-pwhash" ] || { echo "$bench: $build/corvan-pwhash is missing (make bench builds it)" >&2; exit 1; }
. "$here/collector/home.sh"

ms() { date +%s%3N; }

# start_once LOG [OPTION...]: launches the server on the home and waits until its port answers HTTP; the
# milliseconds that took go to started, and the server keeps running (its pid in server_pid).
start_once() {
  local log=$1 t0
  shift
  t0=$(ms)
  stdbuf -oL -eL "$build/corvan" -r "$home" -i "$@" >"$log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/collector"; do
    kill -0 "$server_pid" 2>/dev/null || { echo "$bench: corvan ended before it answered" >&2; cat "$log" >&2; exit 1; }
    sleep 0.005
  done
  started=$(($(ms) - t0))
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

# median_start LABEL: RUNS starts of the home, each stopped once its port answered; prints the median.
median_start() {
  local times=() i
  for ((i = 0; i < runs; i++)); do
    start_once "$dir/start.out"
    times+=("$started")
    stop_server
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

port=$(free_port)
make_home sqlite "$port" ""
home=$dir/sqlite
sqlite3 "$home/db/corvan.db" "UPDATE corvan SET welcome=0"
builtin=$(sqlite3 "$home/db/corvan.db" "SELECT COUNT(*) FROM users")
printf '%s cores, %d built-in users, %d users added, median of %d starts\n' "$(nproc)" "$builtin" "$users" "$runs"
before=$(median_start)

# A handful of distinct hashes, each given to many users: every user is still checked on its own.
byDefault=() own=()
for i in 1 2 3 4; do
  byDefault+=("$(printf 'marigolds' | "$build/corvan-pwhash")")
  own+=("$(printf 'an own password %d' "$i" | "$build/corvan-pwhash")")
done
{
  echo "BEGIN;"
  for ((i = 0; i < users; i++)); do
    if ((i % 3 == 0)); then hash=${byDefault[i % 4]}; else hash=${own[i % 4]}; fi
    echo "INSERT INTO users (id, uname, password) VALUES ($((100000 + i)), 'user$i', '$hash');"
  done
  echo "COMMIT;"
} | sqlite3 "$home/db/corvan.db"
weak=$(((users + 2) / 3 + builtin))
after=$(median_start)
printf '%-28s %10s\n' "" "port answers"
awk -v b="$before" -v a="$after" -v n="$builtin" -v u="$users" 'BEGIN {
  printf "%-28s %8.2f s\n", n " built-in users", b / 1000
  printf "%-28s %8.2f s\n", "with " u " users more", a / 1000
  printf "%-28s %8.2f\n", "ratio", (b > 0 ? a / b : 0) }'

# told: the audit's findings so far, as verbose output tells them (a warning per account with a default
# password).
told() { grep -c 'is using a default password' "$dir/audit.out" || true; }

# form_logins FIRST: LOGINS form logins, each of another user with a password of its own (user FIRST, the
# next but one that is no multiple of 3, ...); prints the seconds of each login's POST, one a line.
form_logins() {
  local i=$1 n jar=$dir/cookies
  for ((n = 0; n < logins; n++, i++)); do
    ((i % 3 == 0)) && i=$((i + 1))
    rm -f "$jar"
    curl -s -o /dev/null -c "$jar" -b "$jar" "http://127.0.0.1:$port/index.csp"
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -c "$jar" -b "$jar" \
      --data "v_username=user$i&v_password=an+own+password+$((i % 4 + 1))" "http://127.0.0.1:$port/v_security_check"
  done
}

# login_row LABEL: the logins read on standard input as a row: answered (302), p50, max.
login_row() {
  sort -k2 -n | awk -v l="$1" '{ n++; if ($1 == 302) ok++; t[n] = $2 } END {
    printf "%-28s %4d of %-4d %8.0f ms %8.0f ms\n", l, ok, n, t[int((n + 1) / 2)] * 1000, t[n] * 1000 }'
}

t0=$(ms)
start_once "$dir/audit.out" -d -d
printf '%-28s %12s %11s %11s\n' "form logins" "answered" "p50" "max"
form_logins 1 | login_row "while the audit runs"
during=$(told)
for _ in $(seq 1 36000); do
  (($(told) >= weak)) && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
done_s=$(awk -v t="$(($(ms) - t0))" 'BEGIN { print t / 1000 }')
form_logins $((users / 2)) | login_row "once it is done"
printf 'audit: %d of %d default-password findings told when the logins above ended, all %d %.1f s after the launch\n' \
  "$during" "$weak" "$(told)" "$done_s"
stop_server
