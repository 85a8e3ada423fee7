#!/usr/bin/env bash
# The web interface's npm libraries (web/package-lock.json), installed exactly as locked with `npm ci` when
# the lock changed, and copied with their licences into home/docroot/vendor, from where corvan serves them.
# Run by the build; quiet when nothing changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/web"
if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock"; then
  command -v npm >/dev/null || { echo "web-vendor: npm is missing: scripts/install-deps.sh run installs it" >&2; exit 1; }
  echo "web-vendor: npm ci in $dir"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock"
fi
dest="$root/home/docroot/vendor/uplot"
mkdir -p "$dest"
for f in dist/uPlot.esm.js dist/uPlot.min.css LICENSE; do
  cmp -s "$dir/node_modules/uplot/$f" "$dest/$(basename "$f")" || cp "$dir/node_modules/uplot/$f" "$dest/"
done
