#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# Quiet when everything is present; runs apt-get update once when something must be installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config make bison flex
  libssl-dev libsodium-dev zlib1g-dev libjudy-dev libev-dev clearsilver-dev
  libsqlite3-dev libpq-dev libmariadb-dev
  libgtest-dev libgmock-dev libbenchmark-dev libxml2-dev
  curl openssl sqlite3 tzdata
  postgresql-client mariadb-client
  wrk nginx-light
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Server packages must not start their system service: the tests and benchmarks start their own.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
