# shellcheck shell=bash disable=SC2034  # pg_target and mysql_database are results for the caller
# Turns the database URLs that corvan's scripts take into settings for the psql and mariadb
# command-line clients, keeping any password off the clients' command lines. Sourced by
# create-db.sh and the schema test; both define die().

# pg_split_password TARGET: a postgresql:// URL or a conninfo string. Sets pg_target to TARGET
# without its password and exports PGPASSWORD when TARGET carried one.
pg_split_password() {
    local target=$1 scheme rest authority path userinfo query kept="" item
    if [[ $target =~ ^(postgres|postgresql):// ]]; then
        scheme=${target%%://*}://
        rest=${target#*://}
        authority=${rest%%[/?]*}
        path=${rest:${#authority}}
        if [[ $authority == *@* ]]; then
            userinfo=${authority%@*}
            authority=${authority##*@}
            if [[ $userinfo == *:* ]]; then
                pg_password_decoded "${userinfo#*:}"
                userinfo=${userinfo%%:*}
            fi
            authority=$userinfo@$authority
        fi
        if [[ $path == *\?* ]]; then
            query=${path#*\?}
            path=${path%%\?*}
            local -a items
            IFS='&' read -r -a items <<<"$query"
            for item in "${items[@]}"; do
                if [[ $item == password=* ]]; then
                    pg_password_decoded "${item#password=}"
                else
                    kept+="${kept:+&}$item"
                fi
            done
            if [ -n "$kept" ]; then path+="?$kept"; fi
        fi
        pg_target=$scheme$authority$path
    else
        local re="(^|[[:space:]])password[[:space:]]*=[[:space:]]*('([^'\\\\]|\\\\.)*'|[^[:space:]']*)"
        if [[ $target =~ $re ]]; then
            local value=${BASH_REMATCH[2]}
            if [[ $value == \'*\' ]]; then
                value=${value:1:${#value}-2}
                value=${value//\\\'/\'}
                value=${value//\\\\/\\}
            fi
            export PGPASSWORD=$value
            target=${target/"${BASH_REMATCH[0]}"/${BASH_REMATCH[1]}}
        fi
        pg_target=$target
    fi
}

# URLs carry percent-encoded passwords.
pg_password_decoded() {
    local encoded=${1//\\/%5C}
    export PGPASSWORD
    printf -v PGPASSWORD '%b' "${encoded//%/\\x}"
}

# mysql_options URL FILE: URL is mysql://[user[:password]@]host[:port]/database[?user=U&password=P
# &unix-socket=PATH]. Writes a client option file to FILE and sets mysql_database.
mysql_options() {
    local url=$1 file=$2 rest authority path query item
    local user="" password="" host="" port="" socket=""
    [[ $url =~ ^mysql:// ]] || die "expected a mysql:// URL"
    rest=${url#mysql://}
    authority=${rest%%/*}
    path=${rest#"$authority"}
    path=${path#/}
    if [[ $authority == *@* ]]; then
        local userinfo=${authority%@*}
        authority=${authority##*@}
        user=${userinfo%%:*}
        if [[ $userinfo == *:* ]]; then password=${userinfo#*:}; fi
    fi
    host=${authority%%:*}
    if [[ $authority == *:* ]]; then port=${authority#*:}; fi
    mysql_database=${path%%\?*}
    if [[ $path == *\?* ]]; then
        query=${path#*\?}
        local -a items
        IFS='&' read -r -a items <<<"$query"
        for item in "${items[@]}"; do
            case $item in
                user=*) user=${item#user=} ;;
                password=*) password=${item#password=} ;;
                unix-socket=* | socket=*) socket=${item#*=} ;;
            esac
        done
    fi
    [[ $mysql_database =~ ^[A-Za-z0-9_]+$ ]] || die "the URL must name a database (letters, digits and '_')"
    (
        umask 077
        echo "[client]"
        mysql_option user "$user"
        mysql_option password "$password"
        mysql_option host "$host"
        mysql_option port "$port"
        mysql_option socket "$socket"
    ) >"$file"
}

# One option-file line, quoted, with backslashes and quotes escaped; nothing for an empty value.
mysql_option() {
    if [ -z "$2" ]; then return 0; fi
    local value=${2//\\/\\\\}
    value=${value//\"/\\\"}
    printf '%s="%s"\n' "$1" "$value"
}

mysql_client() {
    command -v mariadb || command -v mysql || die "the mariadb command-line client is not installed"
}
