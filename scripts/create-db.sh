#!/usr/bin/env bash
# Creates a corvan database from the shipped schema (home/db/<dialect>.sql, version 26) and gives
# the built-in users "admin" and "vigil" their passwords.
#
# Usage:
#   create-db.sh sqlite FILE
#   create-db.sh postgresql URL-or-conninfo
#       postgresql://[user[:password]@]host[:port]/database[?param=value&...]  or  "host=... dbname=..."
#       The database must exist; the tables go into its current schema (PGOPTIONS can set search_path).
#   create-db.sh mysql URL
#       mysql://[user[:password]@]host[:port]/database[?user=U&password=P&unix-socket=PATH]
#       The database is created (utf8mb4, binary collation) when it does not exist.
#
# Passwords come from the environment: CORVAN_ADMIN_PASSWORD for "admin" (default "marigolds") and
# CORVAN_AGENT_PASSWORD for the agents' user "vigil" (default "vigil"). They are stored as libsodium
# password hashes made by corvan-pwhash (taken from CORVAN_PWHASH, the build directories or PATH),
# and are never printed, logged or put on a command line. The server's welcome wizard asks for new
# ones at the first login. A database password in a URL is handed to the client through its
# environment (PostgreSQL) or a private option file (MySQL), never on its command line.
#
# Nothing is ever overwritten: the script refuses when the SQLite file exists or the database
# already holds a corvan schema. SQLite is built in a temporary file beside FILE and moved into
# place (mode 0600) only when complete; PostgreSQL loads in one transaction; MySQL commits each
# table, so a database that the script created itself is dropped again when a step fails.
# CORVAN_SCHEMA_DIR overrides the directory of the .sql files (default: home/db of this tree).
{ set +x; } 2>/dev/null # a trace would show the passwords
set -euo pipefail
umask 077

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=db-url.sh
source "$root/scripts/db-url.sh"
schema_dir=${CORVAN_SCHEMA_DIR:-$root/home/db}
work=""

die() {
    echo "create-db: $*" >&2
    exit 1
}

usage() {
    sed -n '5,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

cleanup() {
    [ -n "$work" ] && rm -rf "$work"
    return 0
}
trap cleanup EXIT

find_pwhash() {
    if [ -n "${CORVAN_PWHASH:-}" ]; then
        [ -x "$CORVAN_PWHASH" ] || die "CORVAN_PWHASH ($CORVAN_PWHASH) is not an executable file"
        echo "$CORVAN_PWHASH"
        return
    fi
    local candidate
    for candidate in "$root/build/release/corvan-pwhash" "$root/build/test/corvan-pwhash"; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return
        fi
    done
    command -v corvan-pwhash ||
        die "corvan-pwhash not found: build it first ('make build-release') or set CORVAN_PWHASH"
}

# hash_password VARIABLE DEFAULT: the stored form of the password in $VARIABLE (DEFAULT when unset).
hash_password() {
    local name=$1 value hash
    if [ -n "${!name+set}" ]; then
        value=${!name}
        [ -n "$value" ] || die "$name is set but empty"
    else
        value=$2
    fi
    # printf is a shell builtin: the password reaches corvan-pwhash through a pipe only.
    hash=$(printf '%s' "$value" | "$pwhash") || die "could not hash the password from $name"
    if ! [[ $hash =~ ^\$[A-Za-z0-9\$=,+/.-]+$ ]] || [ ${#hash} -ge 128 ]; then
        die "corvan-pwhash gave an unexpected result"
    fi
    printf '%s' "$hash"
}

# The statements that set both passwords; the hashes hold no quote (checked above).
password_sql() {
    printf "UPDATE users SET password='%s' WHERE uname='admin';\n" "$admin_hash"
    printf "UPDATE users SET password='%s' WHERE uname='vigil';\n" "$agent_hash"
}

readonly check_users_sql="SELECT COUNT(*) FROM users WHERE uname IN ('admin', 'vigil') AND password LIKE '\$%';"

report() {
    echo "create-db: created $1 (schema version 26)."
    if [ -z "${CORVAN_ADMIN_PASSWORD+set}" ] || [ -z "${CORVAN_AGENT_PASSWORD+set}" ]; then
        echo "create-db: built-in users still have their default passwords; the welcome wizard asks for new ones."
    fi
}

# ---- SQLite ---------------------------------------------------------------------------------

create_sqlite() {
    local file=$1 dir tmp
    command -v sqlite3 >/dev/null || die "the sqlite3 command-line client is not installed"
    [ -e "$file" ] || [ -L "$file" ] && die "$file already exists; not overwriting it"
    dir=$(dirname "$file")
    [ -d "$dir" ] || die "directory $dir does not exist"
    work=$(mktemp -d "$dir/.corvan-db.XXXXXX")
    tmp=$work/corvan.db
    sqlite3 -bail "$tmp" <"$schema_dir/sqlite.sql" >/dev/null || die "loading $schema_dir/sqlite.sql failed"
    password_sql | sqlite3 -bail "$tmp" || die "setting the passwords failed"
    [ "$(sqlite3 "$tmp" "$check_users_sql")" = 2 ] || die "the built-in users are missing from the schema"
    # A hard link never replaces an existing file, so a file created meanwhile is not overwritten.
    ln "$tmp" "$file" 2>/dev/null || die "$file already exists; not overwriting it"
    report "SQLite database $file"
}

# ---- PostgreSQL -----------------------------------------------------------------------------

create_postgresql() {
    local target
    command -v psql >/dev/null || die "the psql command-line client is not installed"
    pg_split_password "$1"
    target=$pg_target
    local -a psql=(psql -X -q -At -v ON_ERROR_STOP=1 -d "$target")
    local present
    present=$("${psql[@]}" -c "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = 'corvan';") ||
        die "cannot connect to the PostgreSQL database"
    [ "$present" = 0 ] || die "the database already holds a corvan schema; not overwriting it"
    { echo "BEGIN;"; cat "$schema_dir/postgresql.sql"; password_sql; echo "COMMIT;"; } |
        "${psql[@]}" >/dev/null || die "loading $schema_dir/postgresql.sql failed; nothing was created"
    [ "$("${psql[@]}" -c "$check_users_sql")" = 2 ] || die "the built-in users are missing from the schema"
    report "the PostgreSQL schema"
}

# ---- MySQL / MariaDB ------------------------------------------------------------------------

create_mysql() {
    local client
    client=$(mysql_client)
    work=$(mktemp -d)
    mysql_options "$1" "$work/client.cnf"
    local database=$mysql_database
    local -a my=("$client" --defaults-extra-file="$work/client.cnf" --batch --skip-column-names)

    local exists present
    exists=$("${my[@]}" -e "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '$database';") ||
        die "cannot connect to the MySQL server"
    if [ "$exists" = 0 ]; then
        "${my[@]}" -e "CREATE DATABASE \`$database\` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;" ||
            die "cannot create database $database"
    else
        present=$("${my[@]}" -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$database' AND table_name = 'corvan';")
        [ "$present" = 0 ] || die "database $database already holds a corvan schema; not overwriting it"
    fi
    if ! { cat "$schema_dir/mysql.sql"; password_sql; } | "${my[@]}" "$database" ||
        [ "$("${my[@]}" "$database" -e "$check_users_sql")" != 2 ]; then
        if [ "$exists" = 0 ]; then
            "${my[@]}" -e "DROP DATABASE \`$database\`;" || true
            die "loading $schema_dir/mysql.sql failed; database $database was removed again"
        fi
        die "loading $schema_dir/mysql.sql failed; database $database holds a partial schema"
    fi
    report "MySQL database $database"
}

# ---- main -----------------------------------------------------------------------------------

[ $# -eq 2 ] || usage
dialect=$1
case $dialect in
    sqlite | postgresql | mysql) ;;
    *) usage ;;
esac
[ -r "$schema_dir/$dialect.sql" ] || die "schema file $schema_dir/$dialect.sql not found"
pwhash=$(find_pwhash)
admin_hash=$(hash_password CORVAN_ADMIN_PASSWORD marigolds) || exit 1
agent_hash=$(hash_password CORVAN_AGENT_PASSWORD vigil) || exit 1

case $dialect in
    sqlite) create_sqlite "$2" ;;
    postgresql) create_postgresql "$2" ;;
    mysql) create_mysql "$2" ;;
esac
