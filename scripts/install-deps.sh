#!/usr/bin/env bash
# Installs the Debian packages of the named sets, only those that are missing, and with the test set
# the browser test's npm packages from its lock file. Quiet when everything is present; runs apt-get
# update once when something must be installed.
#
#   install-deps.sh run     building and running the server (`make run`): compiler, build tools,
#                           the libraries, the SQLite command line, node and npm (the build copies the
#                           pages' npm libraries into the docroot)
#   install-deps.sh test    run's, and what the tests add (`make test`, `make tsan`, `make fuzz`):
#                           GoogleTest, clang's fuzzer, the clients, the PostgreSQL and MariaDB
#                           servers, the SMTP and XMPP peers, Chromium with node and npm
#   install-deps.sh bench   run's, and what the benchmarks add (`make bench`): Google Benchmark,
#                           libxml2, nginx, wrk, postfix's smtp-sink, the database servers, hyperfine
#   install-deps.sh all     every set (the default)
# Several sets may be named at once.
set -euo pipefail

# Building and running: the server links the PostgreSQL and MariaDB client libraries, so their -dev
# packages are here; their servers are not.
run_packages=(
  g++ cmake ninja-build ccache pkg-config make bison flex python3
  libssl-dev libsodium-dev zlib1g-dev libjudy-dev libev-dev clearsilver-dev
  libsqlite3-dev libpq-dev libmariadb-dev
  sqlite3 tzdata ca-certificates nodejs
)
test_packages=(
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  curl openssl git iproute2
  postgresql-client mariadb-client postgresql mariadb-server
  python3-aiosmtpd prosody nginx-light wrk
  chromium chromium-driver nodejs
)
bench_packages=(
  libbenchmark-dev libxml2-dev
  curl openssl iproute2
  postgresql-client postgresql mariadb-server
  nginx-light wrk postfix hyperfine
)

[ $# -gt 0 ] || set -- all
packages=("${run_packages[@]}")
with_npm=""
for set in "$@"; do
  case $set in
    run) ;;
    test) packages+=("${test_packages[@]}"); with_npm=1 ;;
    bench) packages+=("${bench_packages[@]}") ;;
    all) packages+=("${test_packages[@]}" "${bench_packages[@]}"); with_npm=1 ;;
    *) echo "usage: $0 [run|test|bench|all]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Some builds of nodejs bring npm with them; Debian's own nodejs does not.
command -v npm >/dev/null || missing+=(npm)

root=$(cd "$(dirname "$0")/.." && pwd)
# The browser tests' libraries, exactly as locked; their install scripts would fetch browsers, and the
# tests use Debian's Chromium. (The pages' own libraries are installed by the build: scripts/web-vendor.sh.)
npm_packages() {
  [ -n "$with_npm" ] || return 0
  local dir
  for dir in "$root/vrel/test/browser" "$root/server/test/browser"; do
    cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock" && continue
    echo "install-deps: npm ci in $dir"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock"
  done
}

if [ ${#missing[@]} -eq 0 ]; then
  npm_packages
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: missing ${missing[*]}; install them as root (no sudo here)" >&2; exit 1; }
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# Server packages must not start a system-wide service: the tests and benchmarks run their own instances.
policy=/usr/sbin/policy-rc.d
created_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  created_policy=1
fi
cleanup() { if [ -n "$created_policy" ]; then $sudo rm -f "$policy"; fi; }
trap cleanup EXIT

$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
npm_packages
