#!/usr/bin/env bash
# Answer times of the alert rules administration, measured by curl (time_total, a new connection each)
# against corvan on a fresh SQLite database and, when CORVAN_TEST_PG_URL names a server, on PostgreSQL:
# a test program running `true`; the listing of 1,000 rules of 5 rows and one action each (gzip, as a
# browser asks); and a rule's create, whose answer waits for the rule manager's reload of every rule.
# Prints the median and the 90th percentile of each beside the figure it should stay under, the same
# for a peer request in the same run (the alert services' list, one small query) to show what the
# machine's load costs any request, and the load. Asserts nothing.
#
# Usage: bench/admin.sh [build folder, default build/bench]   (RUNS=50 RULES=1000)
set -euo pipefail
bench=admin
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
runs=${RUNS:-50}
rules=${RULES:-1000}
bench_init "$build/corvan"
. "$here/collector/home.sh"

# The rules as SQL: ids far above the seed rows, each rule with 5 rows (a host and a state each) and
# one mail action; and host 7, which the created rules name.
rules_sql() {
  # Past the first-run wizard, which would send the administrator there.
  echo "UPDATE corvan SET welcome=0;"
  echo "BEGIN;"
  # The host that the created rules name (an id that no host has is refused).
  echo "INSERT INTO name (id, name) VALUES (9000007, 'bench-host-7');"
  echo "INSERT INTO host (id, nameid, vigilid, statusheartbeat) VALUES (7, 9000007, 'bench-7', 0);"
  for r in $(seq 1 "$rules"); do
    local rule=$((10000000 + r * 10))
    echo "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES ($rule, 0, 0, 'rule $r', 1, 0);"
    for w in 1 2 3 4 5; do
      echo "INSERT INTO rulerow (id, ruleid) VALUES ($((rule + w)), $rule);"
      echo "INSERT INTO rulerowhost (rulerowid, hostid) VALUES ($((rule + w)), $((r * 5 + w)));"
      echo "INSERT INTO rulerowstate (rulerowid, eventstate) VALUES ($((rule + w)), $((w % 3)));"
    done
    echo "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES ($((rule + 6)), $rule, 1, 0, 0);"
    echo "INSERT INTO actionrowtarget (actionrowid, target) VALUES ($((rule + 6)), 'ops$r@example.org');"
  done
  echo "COMMIT;"
}

# percentiles FILE: the median and the 90th percentile, in milliseconds, of the seconds in FILE.
percentiles() {
  sort -g "$1" | awk '{ t[NR] = $1 * 1000 } END { m = t[int((NR + 1) / 2)]; p = t[int(NR * 0.9 + 0.5)]; printf "%.1f %.1f\n", m, p }'
}

# measure NAME PORT: logs in, then times each request kind RUNS times.
measure() {
  local name=$1 port=$2 base="http://127.0.0.1:$2" jar=$dir/$1.cookies token
  curl -s -o /dev/null -c "$jar" -b "$jar" "$base/test/token.csp"
  curl -s -o /dev/null -c "$jar" -b "$jar" --data-urlencode v_username=admin --data-urlencode v_password=marigolds \
    "$base/v_security_check"
  token=$(curl -s -c "$jar" -b "$jar" "$base/test/token.csp")
  [ -n "$token" ] || { echo "$bench: no login on $name" >&2; exit 1; }
  local ask=(curl -s -o /dev/null -w '%{time_total}\n' -b "$jar" -H "CSRFToken: $token")
  : >"$dir/program" && : >"$dir/list" && : >"$dir/create" && : >"$dir/peer"
  for i in $(seq 1 "$runs"); do
    "${ask[@]}" --data-urlencode program=true "$base/admin/alerts/testprogram" >>"$dir/program"
    "${ask[@]}" "$base/admin/alert/service/list" >>"$dir/peer"
    "${ask[@]}" --compressed "$base/admin/alerts/list" >>"$dir/list"
    "${ask[@]}" --data-urlencode "description=bench $i" -d rulerowscount=5 -d states0=1 -d hosts1=7 -d actionrowscount=1 \
      -d action0=1 --data-urlencode targets0=ops@example.org "$base/admin/alerts/create" >>"$dir/create"
  done
  local listed
  listed=$(curl -s --compressed -b "$jar" "$base/admin/alerts/list" | grep -o '"description"' | wc -l)
  read -r pm pp < <(percentiles "$dir/program")
  read -r lm lp < <(percentiles "$dir/list")
  read -r cm cp < <(percentiles "$dir/create")
  read -r em ep < <(percentiles "$dir/peer")
  printf '%-11s %-40s %8s %8s %8s\n' "$name" "request ($runs each)" "p50 ms" "p90 ms" "under"
  printf '%-11s %-40s %8s %8s %8s\n' "" "peer: the alert services' list (empty)" "$em" "$ep" ""
  printf '%-11s %-40s %8s %8s %8s\n' "" "testprogram running true" "$pm" "$pp" "20 p50"
  printf '%-11s %-40s %8s %8s %8s\n' "" "list of $rules rules of 5 rows (gzip)" "$lm" "$lp" "30"
  printf '%-11s %-40s %8s %8s %8s\n' "" "create and the reload of every rule" "$cm" "$cp" "300"
  printf '%-11s %s rules listed at the end\n' "" "$listed"
}

# run_home NAME URL LOAD: a home on a free port, the rules loaded by the command LOAD, corvan started.
run_home() {
  local name=$1 url=$2 port
  port=$(free_port)
  make_home "$name" "$port" "$url"
  mkdir -p "$dir/$name/docroot/test"
  echo '<?cs var:Request.CSRFToken ?>' >"$dir/$name/docroot/test/token.csp"
  rules_sql | "${@:3}" >/dev/null
  "$build/corvan" -r "$dir/$name" -i >"$dir/$name/output" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  measure "$name" "$port"
  kill -TERM "$pid"
  wait "$pid" || true
}

echo "load: $(uptime | sed 's/.*load/load/')"
run_home SQLite "" sqlite3 "$dir/SQLite/db/corvan.db"
if [ -n "${CORVAN_TEST_PG_URL:-}" ] && command -v psql >/dev/null; then
  . "$here/../scripts/db-url.sh"
  pg_url="${CORVAN_TEST_PG_URL%/*}/corvan_bench_$$"
  psql "$CORVAN_TEST_PG_URL" -qc "DROP DATABASE IF EXISTS corvan_bench_$$" -c "CREATE DATABASE corvan_bench_$$" >/dev/null
  run_home PostgreSQL "$pg_url" psql -q "$pg_url"
  psql "$CORVAN_TEST_PG_URL" -qc "DROP DATABASE IF EXISTS corvan_bench_$$" >/dev/null || true
fi
echo "load: $(uptime | sed 's/.*load/load/')"
