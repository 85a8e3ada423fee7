#!/usr/bin/env bash
# Starts and stops the PostgreSQL and MariaDB servers that the database tests use, on free loopback
# ports, with all their files in one folder. Nothing system-wide is touched. Run as root, PostgreSQL
# runs as the user postgres (it refuses root); run as another user, both servers run as that user.
#
#   db-servers.sh start DIR          start both, write their URLs to DIR/env (shell assignments)
#   db-servers.sh stop DIR           stop both (quiet when they do not run)
#   db-servers.sh restart DIR pg     restart one server on the same port (pg or mariadb)
#   db-servers.sh restart DIR pg N   the same, N seconds down between the stop and the start
#
# DIR/env holds CORVAN_TEST_PG_URL, CORVAN_TEST_MYSQL_URL and CORVAN_TEST_DB_DIR. The passwords in
# it are made at each start and valid only for these throw-away servers, whose user may create
# databases (MariaDB) and schemas (PostgreSQL) of its own.
set -euo pipefail

PGBIN=/usr/lib/postgresql/15/bin
# mariadbd is in /usr/sbin, which an ordinary user's PATH often lacks.
PATH=$PATH:/usr/sbin
DBNAME=corvan_test
DBUSER=corvan

die() { echo "db-servers: $*" >&2; exit 1; }

usage() { die "usage: $0 start|stop DIR | restart DIR pg|mariadb [SECONDS]"; }

[ $# -ge 2 ] || usage
cmd=$1
dir=$(realpath -m "$2")

# A port nobody listens on. Another process may still take it before our server does: start_* retries.
free_port() {
    local port
    for _ in $(seq 1 200); do
        port=$((15000 + RANDOM % 17000)) # below the ephemeral range
        if [ -z "$(ss -Htln "sport = :$port" 2>/dev/null)" ]; then
            echo "$port"
            return 0
        fi
    done
    die "no free port found"
}

secret() {
    local s
    s=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
    echo "${s:0:20}"
}

as_root=""
[ "$(id -u)" -ne 0 ] || as_root=1

pg_as() {
    if [ -n "$as_root" ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_running() { [ -f "$dir/pg/data/postmaster.pid" ] && pg_as "$PGBIN/pg_ctl" -D "$dir/pg/data" status >/dev/null 2>&1; }

pg_start_on() {
    local port=$1
    pg_as "$PGBIN/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 60 \
        -o "-p $port -k $dir/pg/sock -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300" \
        start >>"$dir/pg/ctl.log" 2>&1
}

start_pg() {
    [ -x "$PGBIN/initdb" ] || die "PostgreSQL 15 is not installed (scripts/install-deps.sh installs it)"
    mkdir -p "$dir/pg/sock"
    local password port
    password=$(secret)
    printf '%s\n' "$password" >"$dir/pg/pwfile"
    [ -z "$as_root" ] || chown -R postgres: "$dir/pg"
    chmod 700 "$dir/pg"
    pg_as "$PGBIN/initdb" -D "$dir/pg/data" -U "$DBUSER" --pwfile="$dir/pg/pwfile" \
        --auth=scram-sha-256 --encoding=UTF8 --locale=C >"$dir/pg/initdb.log" 2>&1 ||
        die "initdb failed, see $dir/pg/initdb.log"
    rm -f "$dir/pg/pwfile"
    for _ in 1 2 3 4 5; do
        port=$(free_port)
        if pg_start_on "$port"; then
            PGPASSWORD=$password "$PGBIN/createdb" -h 127.0.0.1 -p "$port" -U "$DBUSER" "$DBNAME" ||
                die "createdb failed"
            echo "$port" >"$dir/pg/port"
            echo "CORVAN_TEST_PG_URL=postgresql://$DBUSER:$password@127.0.0.1:$port/$DBNAME" >>"$dir/env"
            return 0
        fi
    done
    die "PostgreSQL did not start, see $dir/pg/server.log"
}

stop_pg() {
    if pg_running; then
        pg_as "$PGBIN/pg_ctl" -D "$dir/pg/data" -m fast -w -t 60 stop >/dev/null
    fi
}

restart_pg() {
    pg_running || die "PostgreSQL does not run in $dir"
    pg_as "$PGBIN/pg_ctl" -D "$dir/pg/data" -m fast -w -t 60 stop >/dev/null
    sleep "$down"
    pg_start_on "$(cat "$dir/pg/port")" || die "PostgreSQL did not restart, see $dir/pg/server.log"
}

maria_pid() { [ -f "$dir/mariadb/server.pid" ] && cat "$dir/mariadb/server.pid"; }

maria_running() {
    local pid
    pid=$(maria_pid) || return 1
    kill -0 "$pid" 2>/dev/null
}

maria_start_on() {
    local port=$1 i
    rm -f "$dir/mariadb/server.pid"
    mariadbd --no-defaults ${as_root:+--user=root} --datadir="$dir/mariadb/data" \
        --socket="$dir/mariadb/server.sock" --pid-file="$dir/mariadb/server.pid" \
        --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
        --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
        --log-error="$dir/mariadb/server.log" --init-file="$dir/mariadb/init.sql" \
        --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=0 \
        --max-connections=400 --lock-wait-timeout=60 --innodb-lock-wait-timeout=20 </dev/null >/dev/null 2>&1 &
    local launcher=$!
    for i in $(seq 1 300); do
        if ! kill -0 "$launcher" 2>/dev/null; then
            return 1
        fi
        if mariadb-admin --no-defaults --protocol=tcp -h 127.0.0.1 -P "$port" -u "$DBUSER" \
            --password="$(cat "$dir/mariadb/password")" ping >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.2
    done
    kill "$launcher" 2>/dev/null || true
    return 1
}

start_mariadb() {
    command -v mariadbd >/dev/null || die "MariaDB is not installed (scripts/install-deps.sh installs it)"
    mkdir -p "$dir/mariadb"
    chmod 700 "$dir/mariadb"
    local password port
    password=$(secret)
    printf '%s' "$password" >"$dir/mariadb/password"
    mariadb-install-db --no-defaults ${as_root:+--user=root} --datadir="$dir/mariadb/data" \
        --auth-root-authentication-method=socket --skip-test-db >"$dir/mariadb/install.log" 2>&1 ||
        die "mariadb-install-db failed, see $dir/mariadb/install.log"
    cat >"$dir/mariadb/init.sql" <<EOF
CREATE DATABASE IF NOT EXISTS $DBNAME CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER IF NOT EXISTS '$DBUSER'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS '$DBUSER'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON *.* TO '$DBUSER'@'127.0.0.1';
GRANT ALL ON *.* TO '$DBUSER'@'localhost';
EOF
    for _ in 1 2 3 4 5; do
        port=$(free_port)
        if maria_start_on "$port"; then
            echo "$port" >"$dir/mariadb/port"
            echo "CORVAN_TEST_MYSQL_URL=mysql://$DBUSER:$password@127.0.0.1:$port/$DBNAME" >>"$dir/env"
            return 0
        fi
    done
    die "MariaDB did not start, see $dir/mariadb/server.log"
}

stop_mariadb() {
    local pid i
    maria_running || return 0
    pid=$(maria_pid)
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.2
    done
    kill -KILL "$pid" 2>/dev/null || true
}

restart_mariadb() {
    maria_running || die "MariaDB does not run in $dir"
    stop_mariadb
    sleep "$down"
    maria_start_on "$(cat "$dir/mariadb/port")" || die "MariaDB did not restart, see $dir/mariadb/server.log"
}

case "$cmd" in
start)
    mkdir -p "$dir"
    chmod 755 "$dir" # the postgres user must reach its data folder (run as root)
    [ ! -e "$dir/env" ] || die "$dir/env exists: stop the servers there first"
    echo "CORVAN_TEST_DB_DIR=$dir" >"$dir/env"
    chmod 600 "$dir/env"
    trap 'stop_pg; stop_mariadb' ERR
    start_pg
    start_mariadb
    trap - ERR
    ;;
stop)
    [ -d "$dir" ] || exit 0
    stop_pg
    stop_mariadb
    rm -f "$dir/env"
    ;;
restart)
    [ $# -eq 3 ] || [ $# -eq 4 ] || usage
    down=${4:-0}
    case "$3" in
    pg) restart_pg ;;
    mariadb) restart_mariadb ;;
    *) usage ;;
    esac
    ;;
*) usage ;;
esac
