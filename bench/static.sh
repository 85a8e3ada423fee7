#!/usr/bin/env bash
# Static files: vrel-testd's default servlet beside nginx serving the same folder on another loopback port,
# both asked by wrk with the same settings (keep-alive, gzip accepted): a 1 KiB and a 100 KiB file that do
# not compress, and a 100 KiB text file that does (vrel-testd keeps a gzip copy in its file cache, nginx
# sends the .gz beside it with gzip_static). Then a server page beside a static file holding the very
# output of that page, both from vrel-testd, with and without gzip. Prints requests per second, the bytes
# of one answer and the ratios; asserts nothing.
#
# Usage: bench/static.sh [path/to/vrel-testd]   (DURATION=10s CONNECTIONS=128 THREADS=4 by default)
set -euo pipefail
bench=static
. "$(dirname "$0")/lib.sh"
bench_init "${1:-build/bench/vrel-testd}"

www=$dir/home/docroot
head -c 1024 /dev/urandom >"$www/1k.bin"
head -c 102400 /dev/urandom >"$www/100k.bin"
for i in $(seq 1 2000); do
  printf '<tr><td class="host">host-%04d</td><td class="state">running</td><td>%d ms</td></tr>\n' "$i" $((i * 7 % 1000))
done >"$www/100k.html"
truncate -s 102400 "$www/100k.html"
gzip -6 -k "$www/100k.html"
# A server page of a few KiB: a table made by a loop over data-set values.
cat >"$www/page.csp" <<'EOF'
<!DOCTYPE html>
<html><head><title><?cs var:html_escape(Request.ServerName) ?></title></head><body><table>
<?cs loop:i = 1, 80, 1 ?><tr><td class="host">host-<?cs var:i ?></td><td><?cs var:html_escape(Request.Method) ?></td><td><?cs var:url_escape(Request.ContextPath + "/page.csp") ?></td></tr>
<?cs /loop ?></table></body></html>
EOF
chmod 644 "$www"/*

cat >"$dir/home/conf/web.xml" <<'EOF'
<web-app>
 <mime-mapping><extension>html</extension><mime-type>text/html</mime-type></mime-mapping>
 <mime-mapping><extension>bin</extension><mime-type>application/octet-stream</mime-type></mime-mapping>
</web-app>
EOF
vport=$(free_port); nport=$(free_port)
start_testd "  <Connector address=\"127.0.0.1\" port=\"$vport\"/>" ""
nginx_ports=$nport
start_nginx "  sendfile on;
  server {
    listen 127.0.0.1:$nport;
    root $www;
    gzip_static on;
    types { text/html html; application/octet-stream bin; }
  }"
wait_port "$vport"
wait_port "$nport"

# The page's output, kept as a static file beside it.
curl -sf "http://127.0.0.1:$vport/page.csp" -o "$www/page.html"
chmod 644 "$www/page.html"

gzip_header=(-H "Accept-Encoding: gzip")
# size URL [CURL ARGS]: bytes of the answer's body as sent, and its encoding.
size() {
  local url=$1
  shift
  curl -sf "$@" -o /dev/null -D "$dir/head" -w '%{size_download} bytes' "$url"
  if grep -qi '^content-encoding: gzip' "$dir/head"; then printf ' gzip'; fi
}

printf 'wrk -t %s -c %s -d %s, keep-alive, Accept-Encoding: gzip, nginx with worker_processes auto on %s cores\n' \
  "$threads" "$connections" "$duration" "$(nproc)"
for f in 1k.bin 100k.bin 100k.html; do
  printf '%-10s vrel-testd sends %s, nginx %s\n' "$f" "$(size "http://127.0.0.1:$vport/$f" "${gzip_header[@]}")" \
    "$(size "http://127.0.0.1:$nport/$f" "${gzip_header[@]}")"
done
header vrel-testd nginx
row "1 KiB file req/s" "http://127.0.0.1:$vport/1k.bin" "http://127.0.0.1:$nport/1k.bin" "${gzip_header[@]}"
row "100 KiB file req/s" "http://127.0.0.1:$vport/100k.bin" "http://127.0.0.1:$nport/100k.bin" "${gzip_header[@]}"
row "100 KiB text, gzip copy req/s" "http://127.0.0.1:$vport/100k.html" "http://127.0.0.1:$nport/100k.html" \
  "${gzip_header[@]}"

echo
printf 'server page and its output as a static file, both from vrel-testd: %s, with gzip accepted %s\n' \
  "$(size "http://127.0.0.1:$vport/page.csp")" "$(size "http://127.0.0.1:$vport/page.csp" "${gzip_header[@]}")"
header page.csp page.html
row "gzip req/s" "http://127.0.0.1:$vport/page.csp" "http://127.0.0.1:$vport/page.html" "${gzip_header[@]}"
row "identity req/s" "http://127.0.0.1:$vport/page.csp" "http://127.0.0.1:$vport/page.html"
