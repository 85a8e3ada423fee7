#!/bin/sh
# Copies what an installation keeps from the previous one into this release's home: the
# configuration (conf/), the SQLite database (protocol sqlite) and the users' pictures
# (docroot/uploads). A file of this release that an old one replaces is kept beside it as NAME.dist;
# a SQLite database the new home already holds (an earlier run's) as NAME.replaced-DATE-TIME.
# Run by upgrade/upgrade as: data.sh -t PROTOCOL -o OLD_HOME -n NEW_HOME
# Ends with a line saying what failed and a non-zero status on any failure.
set -u

protocol="" old="" new=""
while getopts "t:o:n:" option; do
    case $option in
    t) protocol=$OPTARG ;;
    o) old=$OPTARG ;;
    n) new=$OPTARG ;;
    *) echo "data.sh: usage: data.sh -t PROTOCOL -o OLD_HOME -n NEW_HOME" >&2; exit 2 ;;
    esac
done

fail() {
    echo "data.sh: $* -- the data copy failed" >&2
    exit 1
}

[ -n "$protocol" ] && [ -n "$old" ] && [ -n "$new" ] || fail "missing argument (-t, -o and -n are required)"
[ -d "$old" ] || fail "the old home '$old' is not a directory"
[ -d "$new" ] || fail "the new home '$new' is not a directory"

list=$(mktemp "${TMPDIR:-/tmp}/data-copy.XXXXXX") || fail "cannot make a temporary file"
trap 'rm -f "$list"' EXIT

# copy_file FROM TO: the release's own TO is kept as TO.dist (once: a second run keeps the first's).
copy_file() {
    if [ -e "$2" ] && [ ! -e "$2.dist" ] && ! cmp -s "$1" "$2"; then
        cp -p "$2" "$2.dist" || fail "cannot keep '$2' as '$2.dist'"
    fi
    mkdir -p "$(dirname "$2")" || fail "cannot make the directory of '$2'"
    cp -p "$1" "$2" || fail "cannot copy '$1' to '$2'"
}

# copy_tree FROM TO: every file below FROM to the same place below TO.
copy_tree() {
    [ -d "$1" ] || return 0
    mkdir -p "$2" || fail "cannot make the directory '$2'"
    (cd "$1" && find . -type f) >"$list" || fail "cannot list '$1'"
    while IFS= read -r file; do
        file=${file#./}
        copy_file "$1/$file" "$2/$file"
    done <"$list"
}

# The SQLite file of the old realm: the url of <Realm> in the old server.xml, comments left out. An
# absolute path to an existing file is used in place by the new installation too; any other path
# lies below the home, and is copied from the old home to the new one.
sqlite_file() {
    tr '\n' ' ' <"$old/conf/server.xml" |
        sed -e 's/<!--\([^-]\|-[^-]\)*-->//g' |
        grep -o '<Realm[^>]*>' | head -n 1 |
        sed -n -e 's/.*[[:space:]]url[[:space:]]*=[[:space:]]*"sqlite:\/\/\([^"?]*\).*/\1/Ip' \
               -e "s/.*[[:space:]]url[[:space:]]*=[[:space:]]*'sqlite:\/\/\([^'?]*\).*/\1/Ip"
}

echo "Copying the configuration from '$old/conf'"
copy_tree "$old/conf" "$new/conf"

if [ "$protocol" = "sqlite" ]; then
    path=$(sqlite_file) || fail "cannot read the database URL from '$old/conf/server.xml'"
    [ -n "$path" ] || fail "no sqlite URL in the <Realm> of '$old/conf/server.xml'"
    case $path in
    /*) [ -f "$path" ] && from="" || from=$path ;;
    *) from=/$path ;;
    esac
    if [ -n "$from" ]; then
        [ -f "$old$from" ] || fail "the SQLite database '$old$from' does not exist"
        mkdir -p "$(dirname "$new$from")" || fail "cannot make the directory of '$new$from'"
        # The release ships no database: one found here is the new installation's own, from an earlier
        # run and perhaps written since. It is kept, with its journals, under a name that says so.
        if [ -e "$new$from" ] || [ -e "$new$from-wal" ] || [ -e "$new$from-shm" ]; then
            stamp=$(date +%Y%m%d-%H%M%S) || fail "cannot read the clock"
            aside=$new$from.replaced-$stamp
            n=1
            while [ -e "$aside" ] || [ -e "$aside-wal" ] || [ -e "$aside-shm" ]; do
                aside=$new$from.replaced-$stamp-$n
                n=$((n + 1))
            done
            for journal in "" -wal -shm; do
                if [ -e "$new$from$journal" ]; then
                    mv "$new$from$journal" "$aside$journal" || fail "cannot keep '$new$from$journal' as '$aside$journal'"
                fi
            done
            echo "The SQLite database '$new$from' of the new installation is kept as '$aside'"
        fi
        echo "Copying the SQLite database '$old$from'"
        for journal in "" -wal -shm; do
            if [ -f "$old$from$journal" ]; then
                cp -p "$old$from$journal" "$new$from$journal" || fail "cannot copy '$old$from$journal' to '$new$from$journal'"
            fi
        done
    else
        echo "The SQLite database '$path' stays where it is"
    fi
fi

echo "Copying the users' pictures from '$old/docroot/uploads'"
copy_tree "$old/docroot/uploads" "$new/docroot/uploads"
echo "The data copy is done"
