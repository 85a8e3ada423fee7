#!/usr/bin/env bash
# What one stored alert rule and one role cost every later change and every start: corvan on fresh
# SQLite homes, one holding the largest rule and role that the administrations accept (100 ids in each
# list of every row and grant, as many rows and grants as one request may carry), the other the same
# rows and grants with one id a list. Times a rule reload, a role reload and a start on each, and a
# viewer's host list alone and during role reloads (bench/reload/measure.py); prints the figures and
# their ratios beside the bounds they should stay within (3x, 2x). Asserts nothing.
#
# Usage: bench/reload.sh [build folder, default build/bench]   (RUNS=15 STARTS=3)
set -euo pipefail
bench=reload
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
bench_init "$build/corvan"
. "$here/collector/home.sh"

# What the rules and roles name: 100 hosts (never watched for silence), host groups, service and
# service-group names, and a viewer with the administrator's password and no role of its own.
seed_sql() {
  echo "UPDATE corvan SET welcome=0;"
  echo "BEGIN;"
  for i in $(seq 0 99); do
    echo "INSERT INTO name (id, name) VALUES ($((6000001 + i)), 'bench-host-$i'), ($((6100001 + i)), 'bench-group-$i'),"
    echo "  ($((5200001 + i)), 'bench-service-$i'), ($((5300001 + i)), 'bench-servicegroup-$i');"
    echo "INSERT INTO host (id, nameid, vigilid, statusheartbeat) VALUES ($((5000001 + i)), $((6000001 + i)), 'bench-$i', 0);"
    echo "INSERT INTO hostgroup (id, nameid) VALUES ($((5100001 + i)), $((6100001 + i)));"
  done
  echo "INSERT INTO users (id, uname, password, fullname, refresh) SELECT 1001, 'viewer', password, 'viewer', 0 FROM users WHERE uname='admin';"
  echo "COMMIT;"
}

args=()
for size in largest:100 small:1; do
  name=${size%%:*}
  port=$(free_port)
  make_home "$name" "$port" ""
  mkdir -p "$dir/$name/docroot/test"
  echo '<?cs var:Request.CSRFToken ?>' >"$dir/$name/docroot/test/token.csp"
  seed_sql | sqlite3 "$dir/$name/db/corvan.db"
  args+=("$name:$dir/$name:$port:${size#*:}")
done
echo "load: $(uptime | sed 's/.*load/load/')"
python3 "$here/reload/measure.py" "$build/corvan" "${RUNS:-15}" "${STARTS:-3}" "${args[@]}"
echo "load: $(uptime | sed 's/.*load/load/')"
