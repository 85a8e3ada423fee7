#!/usr/bin/env bash
# Checks the shipped schema as an installation gets it: scripts/create-db.sh builds a database for
# each dialect at hand (SQLite always; PostgreSQL when CORVAN_TEST_PG_URL is set, MariaDB/MySQL when
# CORVAN_TEST_MYSQL_URL is set), then the test looks at the seed rows, the stored password hashes,
# the refusal to overwrite, every statement the server runs (prepared, not executed), the cascading
# deletions, and that every dialect has the same tables and columns as the SQLite schema.
# The PostgreSQL runs use fresh schemas, the MySQL runs fresh databases; both are dropped at the end.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
create=$root/scripts/create-db.sh
: "${CORVAN_PWHASH:?set CORVAN_PWHASH to the corvan-pwhash program}"
export CORVAN_PWHASH
unset CORVAN_ADMIN_PASSWORD CORVAN_AGENT_PASSWORD CORVAN_SCHEMA_DIR

die() {
    echo "schema-test: $*" >&2
    exit 1
}
# shellcheck source-path=SCRIPTDIR source=../../../scripts/db-url.sh
source "$root/scripts/db-url.sh"

tmp=$(mktemp -d)
pg_schemas=()
my_databases=()
cleanup() {
    local s
    for s in "${pg_schemas[@]}"; do psql_run "" -c "DROP SCHEMA IF EXISTS $s CASCADE;" >/dev/null 2>&1 || true; done
    for s in "${my_databases[@]}"; do mysql_run "" -e "DROP DATABASE IF EXISTS $s;" >/dev/null 2>&1 || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
dialect=""
fail() {
    echo "FAIL [$dialect]: $*" >&2
    failures=$((failures + 1))
}
expect() { # what expected actual
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

# ---- the clients, one target at a time ------------------------------------------------------

psql_run() { # SCHEMA psql-arguments...: runs psql with SCHEMA first on the search path
    local schema=$1
    shift
    PGOPTIONS=${schema:+"-c search_path=$schema"} psql -X -q -At -v ON_ERROR_STOP=1 -d "$pg_target" "$@"
}
mysql_run() { # DATABASE client-arguments...
    local database=$1
    shift
    "$mysql_client" --defaults-extra-file="$tmp/client.cnf" --batch --skip-column-names ${database:+"$database"} "$@"
}

target="" # the current database: a file, a PostgreSQL schema or a MySQL database
query() { # SQL: its rows, columns separated by '|'
    case $dialect in
        sqlite) sqlite3 "$target" "$1" ;;
        postgresql) psql_run "$target" -c "$1" ;;
        mysql) mysql_run "$target" -e "$1" | tr '\t' '|' ;;
    esac
}
run_script() { # SQL on stdin, errors on stderr; returns the client's status
    case $dialect in
        sqlite) sqlite3 "$target" >/dev/null ;;
        postgresql) psql_run "$target" -v ON_ERROR_STOP=0 >/dev/null ;;
        mysql) mysql_run "$target" --force >/dev/null ;;
    esac
}
create_db() { # NAME: creates a fresh database with create-db.sh; sets target; output in $tmp/out
    case $dialect in
        sqlite)
            target=$tmp/$1.db
            "$create" sqlite "$target" >"$tmp/out" 2>&1
            ;;
        postgresql)
            target=corvan_test_$$_$1
            pg_schemas+=("$target")
            psql_run "" -c "CREATE SCHEMA $target;"
            PGOPTIONS="-c search_path=$target" "$create" postgresql "$CORVAN_TEST_PG_URL" >"$tmp/out" 2>&1
            ;;
        mysql)
            target=corvan_test_$$_$1
            my_databases+=("$target")
            local url=${CORVAN_TEST_MYSQL_URL/\/$mysql_base_database/\/$target}
            "$create" mysql "$url" >"$tmp/out" 2>&1
            ;;
    esac
}
create_again() { # runs create-db.sh on the current target again; must refuse
    case $dialect in
        sqlite) "$create" sqlite "$target" ;;
        postgresql) PGOPTIONS="-c search_path=$target" "$create" postgresql "$CORVAN_TEST_PG_URL" ;;
        mysql) "$create" mysql "${CORVAN_TEST_MYSQL_URL/\/$mysql_base_database/\/$target}" ;;
    esac
}
columns() { # every table's columns in order, "table|position|column", sorted
    case $dialect in
        sqlite) query "SELECT m.name || '|' || (p.cid + 1) || '|' || p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table';" ;;
        postgresql) query "SELECT table_name || '|' || ordinal_position || '|' || column_name FROM information_schema.columns WHERE table_schema = current_schema();" ;;
        mysql) query "SELECT CONCAT(table_name, '|', ordinal_position, '|', column_name) FROM information_schema.columns WHERE table_schema = DATABASE();" ;;
    esac | LC_ALL=C sort
}

verifies() { # STORED PASSWORD: the stored hash accepts the password
    printf '%s\n%s' "$1" "$2" | "$CORVAN_PWHASH" --verify
}

# ---- the checks -----------------------------------------------------------------------------

check_seed() {
    expect "settings rows" 1 "$(query "SELECT COUNT(*) FROM corvan;")"
    expect "schema version, first run" "26|1" "$(query "SELECT schemaversion, welcome FROM corvan;")"
    expect "skew, program time-out, retention set" 1 \
        "$(query "SELECT COUNT(*) FROM corvan WHERE skew >= 1 AND programtimeout > 0 AND purgeanalytics BETWEEN 5 AND 9;")"
    expect "message queue rows" 1 "$(query "SELECT COUNT(*) FROM messagequeue;")"
    expect "message queue values usable" 1 \
        "$(query "SELECT COUNT(*) FROM messagequeue WHERE flush >= 1 AND maxmsgsize >= 1 AND maxmsgevents >= 1 AND minbackoff >= 1 AND maxbackoff >= minbackoff;")"
    expect "message formats" "1|1|1
2|0|1
3|0|1" "$(query "SELECT id, isdefault, contenttype FROM messageformat ORDER BY id;")"
    expect "formats with a sender and a body" 3 \
        "$(query "SELECT COUNT(*) FROM messageformat WHERE senderaddress = 'corvan@\$HOST' AND txtbody <> '' AND subjectsingle <> '';")"
    expect "roles" "admin|1|1|1
collector|0|1|1" "$(query "SELECT role, admin, active, builtin FROM roles ORDER BY id;")"
    expect "collector grants collector access on every host" 1 \
        "$(query "SELECT p.permission FROM roles r, rolerow rr, rolerowpermission p WHERE r.role = 'collector' AND rr.roleid = r.id AND p.rolerowid = rr.id;")"
    expect "collector row names no host" "0|0" \
        "$(query "SELECT (SELECT COUNT(*) FROM rolerowhost), (SELECT COUNT(*) FROM rolerowhostgroup);")"
    expect "memberships" "admin|admin
vigil|collector" "$(query "SELECT u.uname, r.role FROM users u, userroles ur, roles r WHERE u.id = ur.userid AND r.id = ur.roleid ORDER BY u.uname;")"
    expect "sequence mark" 0 "$(query "SELECT sequencemark FROM corvan;")"
    # The server's sequence starts above every seeded id, alert services included.
    expect "largest seeded id" 8 "$(query "SELECT id FROM host UNION SELECT id FROM hostgroup UNION SELECT id FROM service UNION SELECT id FROM servicegroup UNION SELECT id FROM statistics UNION SELECT id FROM name UNION SELECT id FROM event UNION SELECT id FROM message UNION SELECT id FROM messageformat UNION SELECT id FROM users UNION SELECT id FROM roles UNION SELECT id FROM rolerow UNION SELECT id FROM rule UNION SELECT id FROM rulerow UNION SELECT id FROM actionrow UNION SELECT id FROM mailserver UNION SELECT id FROM jabberserver UNION SELECT id FROM alertservice ORDER BY id DESC LIMIT 1;")"
}

check_passwords() { # ADMIN-PASSWORD AGENT-PASSWORD
    local admin agent
    admin=$(query "SELECT password FROM users WHERE uname = 'admin';")
    agent=$(query "SELECT password FROM users WHERE uname = 'vigil';")
    [[ $admin == \$argon2* && $agent == \$argon2* ]] || fail "stored passwords are not libsodium hashes"
    verifies "$admin" "$1" || fail "the admin password does not verify"
    verifies "$agent" "$2" || fail "the agent password does not verify"
    if verifies "$admin" "$2" || verifies "$agent" "$1"; then fail "a password verifies for the wrong user"; fi
}

check_no_clear_text() { # PASSWORD...: neither shown by create-db.sh nor stored in clear
    local password
    for password in "$@"; do
        if grep -qF -e "$password" "$tmp/out"; then fail "create-db.sh printed a password"; fi
        if [ "$dialect" = sqlite ] && grep -qaF -e "$password" "$target"; then fail "a password is stored in clear"; fi
    done
    local stored
    stored=$(query "SELECT password FROM users;")
    for password in "$@"; do
        if [[ $stored == *"$password"* ]]; then fail "a stored password holds the password itself: $stored"; fi
    done
}

check_refusal() {
    local before after
    before=$(query "SELECT uname, password FROM users ORDER BY uname;")
    if create_again >"$tmp/again" 2>&1; then fail "a second create-db.sh on the same database succeeded"; fi
    grep -q "not overwriting" "$tmp/again" || fail "refusal says: $(cat "$tmp/again")"
    after=$(query "SELECT uname, password FROM users ORDER BY uname;")
    expect "users after the refused run" "$before" "$after"
}

check_statements() {
    local errors
    # CAST(... AS INTEGER) is how the server writes it except on MySQL, where it says SIGNED.
    errors=$(grep -v '^--' "$here/statements.sql" |
        case $dialect in
            sqlite) sed 's/^/EXPLAIN /' ;;
            postgresql) sed 's/?/NULL/g; s/^/EXPLAIN /' ;;
            mysql) sed 's/?/NULL/g; s/AS INTEGER)/AS SIGNED)/g; s/^/EXPLAIN /' ;;
        esac | run_script 2>&1) || true
    [ -z "$errors" ] || fail "statements that do not fit the schema:
$errors"
}

# Names compare and sort byte for byte on every dialect (the server keeps "Web" and "web" apart),
# and ids keep all 64 bits.
check_text_and_ids() {
    run_script <<'EOF' 2>"$tmp/err" || true
INSERT INTO name (id, name) VALUES (401, 'b');
INSERT INTO name (id, name) VALUES (402, 'B');
INSERT INTO name (id, name) VALUES (4611686018427387904, 'a');
EOF
    [ ! -s "$tmp/err" ] || fail "names: $(cat "$tmp/err")"
    expect "byte order" "B|a|b" "$(query "SELECT name FROM name ORDER BY name;" | paste -sd '|')"
    expect "case-sensitive match" 402 "$(query "SELECT id FROM name WHERE name = 'B';")"
    expect "case-sensitive user name" 0 "$(query "SELECT COUNT(*) FROM users WHERE uname = 'ADMIN';")"
    expect "64-bit id" 4611686018427387904 "$(query "SELECT id FROM name WHERE name = 'a';")"
    query "DELETE FROM name;" >/dev/null
}

# The deletions the server runs when a user and then a host are deleted: the rule family and the
# stored messages cascade, the role family and memberships stay.
check_cascades() {
    run_script <<'EOF' 2>"$tmp/err" || true
INSERT INTO users (id, uname, password, fullname, refresh) VALUES (110, 'temp', '!', 'Temp', 0);
INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES (100, 0, 0, 'rule', 1, 0);
INSERT INTO rulerow (id, ruleid) VALUES (101, 100);
INSERT INTO rulerowhost (rulerowid, hostid) VALUES (101, 500);
INSERT INTO rulerowhostgroup (rulerowid, hostgroupid) VALUES (101, 600);
INSERT INTO rulerowservice (rulerowid, service_nameid) VALUES (101, 700);
INSERT INTO rulerowservicegroup (rulerowid, servicegroup_nameid) VALUES (101, 701);
INSERT INTO rulerowstate (rulerowid, eventstate) VALUES (101, 1);
INSERT INTO rulerowevent (rulerowid, eventid) VALUES (101, 2);
INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (102, 100, 0, 0, 0);
INSERT INTO actionrowtarget (actionrowid, target) VALUES (102, '110');
INSERT INTO actionrowoption (actionrowid, name, value) VALUES (102, '', '');
INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (102, 900, 0, 0);
INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (103, 100, 1, 0, 0);
INSERT INTO actionrowtarget (actionrowid, target) VALUES (103, 'ops@example.org');
INSERT INTO roles (id, role, description, admin, active, builtin) VALUES (200, 'hostrole', NULL, 0, 1, 0);
INSERT INTO rolerow (id, roleid) VALUES (201, 200);
INSERT INTO rolerowhost (rolerowid, hostid) VALUES (201, 500);
INSERT INTO rolerowpermission (rolerowid, permission) VALUES (201, 2);
INSERT INTO userroles (userid, roleid) VALUES (8, 200);
INSERT INTO message (id, type, contenttype, sendername, senderaddress, subject, body, created, retry) VALUES (300, 0, 'Content-Type: text/plain', 'n', 'a@example.org', 's', 'b', 0, 0);
INSERT INTO messagerecipients VALUES (300, 'x@example.org');
INSERT INTO messagerecipients VALUES (300, 'y@example.org');
DELETE FROM actionrow WHERE id IN (SELECT actionrowid FROM actionrowtarget GROUP BY actionrowid HAVING COUNT(*)=1) AND id IN (SELECT actionrowid FROM actionrowtarget WHERE target='110');
DELETE FROM actionrowtarget WHERE target='110';
DELETE FROM rule WHERE id NOT IN (SELECT DISTINCT ruleid FROM actionrow);
DELETE FROM users WHERE id=110;
EOF
    [ ! -s "$tmp/err" ] || fail "user deletion: $(cat "$tmp/err")"
    # rule, action rows, targets, options, queue
    expect "after the user's deletion" "1|1|1|0|0" "$(query "SELECT (SELECT COUNT(*) FROM rule), (SELECT COUNT(*) FROM actionrow), (SELECT COUNT(*) FROM actionrowtarget), (SELECT COUNT(*) FROM actionrowoption), (SELECT COUNT(*) FROM actionqueue);")"

    run_script <<'EOF' 2>"$tmp/err" || true
DELETE FROM roles WHERE id IN (SELECT roleid FROM rolerow GROUP BY roleid HAVING COUNT(*)=1) AND id IN (SELECT roleid FROM rolerow, rolerowhost WHERE rolerow.id=rolerowhost.rolerowid AND rolerowhost.hostid=500);
DELETE FROM rolerow WHERE rolerow.id IN (SELECT rolerowid FROM rolerowhost WHERE hostid=500);
DELETE FROM rulerow WHERE rulerow.id IN (SELECT rulerowid FROM rulerowhost WHERE hostid=500);
DELETE FROM rule WHERE id NOT IN (SELECT DISTINCT ruleid FROM rulerow);
DELETE FROM message;
EOF
    [ ! -s "$tmp/err" ] || fail "host deletion: $(cat "$tmp/err")"
    expect "rule family after the host's deletion" "0|0|0|0|0|0|0|0|0|0|0|0" "$(query "SELECT (SELECT COUNT(*) FROM rule), (SELECT COUNT(*) FROM rulerow), (SELECT COUNT(*) FROM rulerowhost), (SELECT COUNT(*) FROM rulerowhostgroup), (SELECT COUNT(*) FROM rulerowservice), (SELECT COUNT(*) FROM rulerowservicegroup), (SELECT COUNT(*) FROM rulerowstate), (SELECT COUNT(*) FROM rulerowevent), (SELECT COUNT(*) FROM actionrow), (SELECT COUNT(*) FROM actionrowtarget), (SELECT COUNT(*) FROM actionrowoption), (SELECT COUNT(*) FROM actionqueue);")"
    # roles (the two built-in ones), role rows (the collector's), the orphaned host and permission
    # rows, memberships (with the orphaned one)
    expect "role family after the host's deletion" "2|1|1|2|3" "$(query "SELECT (SELECT COUNT(*) FROM roles), (SELECT COUNT(*) FROM rolerow), (SELECT COUNT(*) FROM rolerowhost), (SELECT COUNT(*) FROM rolerowpermission), (SELECT COUNT(*) FROM userroles);")"
    expect "stored messages and recipients" "0|0" "$(query "SELECT (SELECT COUNT(*) FROM message), (SELECT COUNT(*) FROM messagerecipients);")"
}

check_dialect() {
    echo "schema-test: $dialect"
    create_db defaults || fail "create-db.sh failed: $(cat "$tmp/out")"
    check_seed
    check_passwords marigolds vigil
    check_no_clear_text marigolds
    check_refusal
    check_statements
    if [ "$dialect" = sqlite ]; then
        sqlite_columns=$(columns)
    else
        local diff
        diff=$(diff <(echo "$sqlite_columns") <(columns)) || fail "tables or columns differ from SQLite's (< SQLite, > $dialect):
$diff"
    fi
    check_text_and_ids
    check_cascades

    # Passwords from the settings, with characters that a careless script would mangle.
    local admin="it's a \"secret\" \$HOME & more" agent='-n agent\pass'
    CORVAN_ADMIN_PASSWORD=$admin CORVAN_AGENT_PASSWORD=$agent create_db custom ||
        fail "create-db.sh with passwords from the environment failed: $(cat "$tmp/out")"
    check_passwords "$admin" "$agent"
    check_no_clear_text "$admin" "$agent"
    if grep -q "default passwords" "$tmp/out"; then fail "warned of default passwords that were not used"; fi
}

# ---- SQLite: also the ways a creation must fail without leaving a file ----------------------

dialect=sqlite
check_dialect
expect "journal mode" wal "$(sqlite3 "$tmp/defaults.db" "PRAGMA journal_mode;")"
expect "file mode" 600 "$(stat -c %a "$tmp/defaults.db")"

if CORVAN_ADMIN_PASSWORD="" "$create" sqlite "$tmp/empty.db" >"$tmp/out" 2>&1; then fail "an empty password was accepted"; fi
grep -q "CORVAN_ADMIN_PASSWORD is set but empty" "$tmp/out" || fail "empty password message: $(cat "$tmp/out")"
mkdir "$tmp/broken"
{ cat "$root/home/db/sqlite.sql"; echo "INSERT INTO nosuch VALUES (1);"; } >"$tmp/broken/sqlite.sql"
if CORVAN_SCHEMA_DIR=$tmp/broken "$create" sqlite "$tmp/broken.db" >"$tmp/out" 2>&1; then fail "a broken schema file was accepted"; fi
if [ -e "$tmp/empty.db" ] || [ -e "$tmp/broken.db" ]; then fail "a failed creation left a database file"; fi
leftovers=$(find "$tmp" -maxdepth 1 -name '.corvan-db.*')
[ -z "$leftovers" ] || fail "a failed creation left temporary files: $leftovers"
if "$create" sqlite "$tmp/no/such/dir/x.db" >"$tmp/out" 2>&1; then fail "a missing directory was accepted"; fi

# ---- the servers, when there are some -------------------------------------------------------

if [ -n "${CORVAN_TEST_PG_URL:-}" ]; then
    dialect=postgresql
    pg_split_password "$CORVAN_TEST_PG_URL"
    check_dialect
else
    echo "schema-test: CORVAN_TEST_PG_URL not set, PostgreSQL skipped"
fi

if [ -n "${CORVAN_TEST_MYSQL_URL:-}" ]; then
    dialect=mysql
    mysql_client=$(mysql_client)
    mysql_options "$CORVAN_TEST_MYSQL_URL" "$tmp/client.cnf"
    mysql_base_database=$mysql_database
    check_dialect
else
    echo "schema-test: CORVAN_TEST_MYSQL_URL not set, MySQL skipped"
fi

if [ "$failures" -ne 0 ]; then
    echo "schema-test: $failures check(s) failed" >&2
    exit 1
fi
echo "schema-test: all checks passed"
