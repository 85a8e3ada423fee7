#!/usr/bin/env bash
# `make run` on a fresh clone, as a new user tries it: the clone builds the release, creates the
# default SQLite database and starts the server in the foreground, which prints the address to open
# once it listens; the collector then answers on
# http://127.0.0.1:8080/collector (401: agents log in), home/bin/corvan-admin refuses to run beside it,
# `home/bin/corvan stop` ends it, make ends with status 0 and the pid file is gone. Then `make run
# PORT=N` serves on port N the same way, and the checkout is left as it was. Where it may (as root), it
# runs in a network namespace of its own, so port 8080 is this test's whatever else runs on the
# machine; otherwise the first run too is given a free port with PORT. Builds in the clone share the
# ccache of every other build.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
port=8080
if [ "${1:-}" != --inside ]; then
    git -C "$root" rev-parse HEAD >/dev/null 2>&1 || { echo "make-run-test: $root is not a git checkout"; exit 77; }
    if unshare -n true 2>/dev/null; then
        exec unshare -n "${BASH_SOURCE[0]}" --inside
    fi
    for _ in $(seq 1 200); do
        port=$((15000 + RANDOM % 17000))
        [ -n "$(ss -Htln "sport = :$port" 2>/dev/null)" ] || break
    done
    echo "make-run-test: no network namespace for this user; the clone listens on port $port instead of 8080"
else
    ip link set lo up
fi

tmp=$(mktemp -d /tmp/corvan-make-run.XXXXXX)
clone=$tmp/corvan
server=""
cleanup() {
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    [ ! -s "$clone/home/logs/corvan.pid" ] || kill "$(cat "$clone/home/logs/corvan.pid")" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "make-run-test: $*" >&2
    echo "---- make run output:" >&2
    cat "$tmp/make.out" >&2 || true
    exit 1
}

git clone -q --no-checkout "$root" "$clone"
git -C "$clone" checkout -q "$(git -C "$root" rev-parse HEAD)"
# As a user's shell has it: no make of ours around it, no test settings.
unset MAKEFLAGS MAKELEVEL MFLAGS CORVAN_PWHASH CORVAN_TEST_PG_URL CORVAN_TEST_MYSQL_URL CORVAN_TEST_DB_DIR PORT

# make run with the arguments, until /collector answers on the port; then the admin tool and the stop.
serve() {
    local port=$1
    shift
    make -C "$clone" run JOBS="${JOBS:-4}" "$@" </dev/null >"$tmp/make.out" 2>&1 &
    server=$!
    code=000
    for _ in $(seq 1 1800); do
        kill -0 "$server" 2>/dev/null || fail "make run $* ended before the server answered"
        code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:$port/collector || true)
        [ "$code" = 000 ] || break
        sleep 1
    done
    [ "$code" = 401 ] || fail "GET /collector on port $port answered $code, not 401"
    # The address to open, printed by the server once it listens.
    grep -q "corvan listening on http://127.0.0.1:$port/" "$tmp/make.out" || fail "no address to open on port $port"
    [ -e "$clone/home/db/corvan.db" ] || fail "no database home/db/corvan.db"
    pid=$(cat "$clone/home/logs/corvan.pid")
    [ -n "$pid" ] || fail "no pid file"
    # The admin tool is installed beside the server and leaves the running server's users alone.
    admin_status=0
    printf 'unused\n' | "$clone/home/bin/corvan-admin" password admin >"$tmp/admin.out" 2>&1 || admin_status=$?
    [ "$admin_status" = 1 ] && grep -q "Corvan is running with pid ($pid)" "$tmp/admin.out" ||
        fail "corvan-admin did not refuse the running server: $(cat "$tmp/admin.out")"

    "$clone/home/bin/corvan" stop >"$tmp/stop.out" 2>&1 || fail "corvan stop failed: $(cat "$tmp/stop.out")"
    status=0
    wait "$server" || status=$?
    server=""
    [ "$status" = 0 ] || fail "make run $* ended with status $status"
    [ ! -e "$clone/home/logs/corvan.pid" ] || fail "the pid file is still there"
    grep -q "corvan 4.3.4 stopped" "$tmp/make.out" || fail "no stop line"
    echo "make run $*: /collector on port $port answered $code; stopped cleanly"
}

if [ "$port" = 8080 ]; then
    serve 8080
    other=8081
else
    serve "$port" PORT="$port"
    other=$((port + 1))
    [ -z "$(ss -Htln "sport = :$other" 2>/dev/null)" ] || other=$((port - 1))
fi
# Another port without an edit of the checkout: PORT.
serve "$other" PORT="$other"
changed=$(git -C "$clone" status --porcelain --untracked-files=no)
[ -z "$changed" ] || fail "make run PORT=$other changed the checkout: $changed"
