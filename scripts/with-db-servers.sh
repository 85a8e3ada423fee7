#!/usr/bin/env bash
# Runs a command with the test database servers up: starts them in a temporary folder, exports their
# URLs (CORVAN_TEST_PG_URL, CORVAN_TEST_MYSQL_URL, CORVAN_TEST_DB_DIR), and stops them afterwards,
# whatever the command gave. Exits with the command's status.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/corvan-db.XXXXXX)
trap '"$here/db-servers.sh" stop "$dir"; rm -rf "$dir"' EXIT
"$here/db-servers.sh" start "$dir"
set -a
. "$dir/env"
set +a
set +e
"$@"
exit $?
