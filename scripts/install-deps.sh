#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing, and the browser
# test's npm packages from its lock file. Quiet when everything is present; runs apt-get update once when
# something must be installed.
set -euo pipefail
# --debian-only: the Debian packages alone; the release build and `make run` need no npm package.
with_npm=1
if [ "${1:-}" = --debian-only ]; then with_npm=""; fi

packages=(
  g++ cmake ninja-build ccache pkg-config make bison flex python3
  libssl-dev libsodium-dev zlib1g-dev libjudy-dev libev-dev clearsilver-dev
  libsqlite3-dev libpq-dev libmariadb-dev
  libgtest-dev libgmock-dev libbenchmark-dev libxml2-dev
  clang libclang-rt-14-dev
  curl openssl sqlite3 tzdata
  postgresql-client mariadb-client postgresql mariadb-server
  nginx-light wrk
  python3-aiosmtpd prosody postfix
  chromium chromium-driver nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Some builds of nodejs bring npm with them; Debian's own nodejs does not.
[ -z "$with_npm" ] || command -v npm >/dev/null || missing+=(npm)

root=$(cd "$(dirname "$0")/.." && pwd)
# The browser test's driver library, exactly as locked; its install scripts would fetch browsers, and the
# test uses Debian's Chromium.
npm_packages() {
  [ -n "$with_npm" ] || return 0
  local dir="$root/vrel/test/browser"
  cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock" && return 0
  echo "install-deps: npm ci in $dir"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock"
}

if [ ${#missing[@]} -eq 0 ]; then
  npm_packages
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# Server packages must not start a system-wide service: the tests run their own instances.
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
