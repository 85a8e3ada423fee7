# Sourced by the collector benches (after lib.sh, with $build, $dir and $here set).
source_dir=$(cd "$here/.." && pwd)

# make_home NAME PORT URL: a corvan home in $dir/NAME on the port with the realm's database URL ("" for
# SQLite in its db/; postgresql:// or mysql://), its database made by scripts/create-db.sh.
make_home() {
  local home=$dir/$1 port=$2 url=$3
  mkdir -p "$home/conf" "$home/logs" "$home/db" "$home/work" "$home/collector/WEB-INF"
  for f in conf/web.xml collector/WEB-INF/web.xml; do
    cp "$source_dir/home/$f" "$home/$f"
  done
  # the whole docroot: its web.xml names error pages that must exist
  cp -R "$source_dir/home/docroot" "$home/"
  sed "s/port=\"8080\"/port=\"$port\"/" "$source_dir/home/conf/server.xml" >"$home/conf/server.xml"
  if [ -z "$url" ]; then
    CORVAN_PWHASH=$build/corvan-pwhash bash "$source_dir/scripts/create-db.sh" sqlite "$home/db/corvan.db" >/dev/null
  else
    sed -i "s|<Realm url=\"sqlite:///db/corvan.db\"/>|<Realm url=\"$url\"/>|" "$home/conf/server.xml"
    local dialect=postgresql
    [[ $url == mysql://* ]] && dialect=mysql
    CORVAN_PWHASH=$build/corvan-pwhash bash "$source_dir/scripts/create-db.sh" "$dialect" "$url" >/dev/null
  fi
}

# start_fresh [SQL]: a corvan on a fresh SQLite home, $dir/sqlite, on a free port, past the first-run
# wizard (which would send the administrator there), with the SQL given run on its database before the
# start; its request bodies' temporary files go to $home/work, so they are gone with $dir. Sets port,
# home and base; corvan's pid goes first in pids (lib.sh's rate takes it for the server's CPU time).
start_fresh() {
  port=$(free_port)
  make_home sqlite "$port" ""
  home=$dir/sqlite
  sqlite3 "$home/db/corvan.db" "UPDATE corvan SET welcome=0"
  [ -z "${1:-}" ] || sqlite3 "$home/db/corvan.db" <<<"$1"
  "$build/corvan" -r "$home" -w "$home/work" -i >"$home/output" 2>&1 &
  pids=("$!" "${pids[@]}")
  wait_port "$port"
  base=http://127.0.0.1:$port
}

# start_reported HOSTS: start_fresh, then every report of $dir/reports (agent-reports) posted once, and
# back once the write-behind has saved every new host.
start_reported() {
  start_fresh
  python3 "$here/collector/post-all.py" "$dir/reports" "$1" "$port" "$bench"
  for _ in $(seq 1 600); do
    [ "$(sqlite3 "$home/db/corvan.db" "SELECT COUNT(*) FROM host")" = "$1" ] && break
    sleep 1
  done
}

# admin_session: the administrator logged in through the login form as a browser posts it; sets session
# (the vsessionid cookie's value) and cookie (its request header).
admin_session() {
  local jar=$dir/cookies
  curl -s -o /dev/null -c "$jar" -b "$jar" "$base/index.csp"
  curl -s -o /dev/null -c "$jar" -b "$jar" --data "v_username=admin&v_password=marigolds" "$base/v_security_check"
  session=$(awk '$6 == "vsessionid" { print $7 }' "$jar" | tail -1)
  cookie="Cookie: vsessionid=$session"
}

