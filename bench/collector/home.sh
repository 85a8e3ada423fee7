# Sourced by the collector benches (after lib.sh, with $build, $dir and $here set).
source_dir=$(cd "$here/.." && pwd)

# make_home NAME PORT URL: a corvan home in $dir/NAME on the port with the realm's database URL ("" for
# SQLite in its db/; postgresql:// or mysql://), its database made by scripts/create-db.sh.
make_home() {
  local home=$dir/$1 port=$2 url=$3
  mkdir -p "$home/conf" "$home/logs" "$home/db" "$home/collector/WEB-INF"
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

