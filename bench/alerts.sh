#!/usr/bin/env bash
# Mails per second of the alert manager's SMTP client through one session into Debian's smtp-sink (postfix
# package, no configuration), beside smtp-source's own rate over one session (-d) in the same run, with
# the same count and body size. Prints both rates and their ratio. Asserts nothing.
#
# Usage: bench/alerts.sh [build folder, default build/bench]   (MAILS=20000 SIZE=1024)
set -euo pipefail
bench=alerts
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/bench}
mails=${MAILS:-20000}
size=${SIZE:-1024}
for tool in /usr/sbin/smtp-sink /usr/sbin/smtp-source "$build/smtp-send"; do
  [ -x "$tool" ] || { echo "$bench: $tool is missing (postfix provides smtp-sink and smtp-source; make bench builds smtp-send)" >&2; exit 1; }
done
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
user=()
[ "$(id -u)" = 0 ] && user=(-u nobody) # smtp-sink drops root
/usr/sbin/smtp-sink "${user[@]}" "127.0.0.1:$port" 256 &
sink=$!
trap 'kill $sink 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

start=$(date +%s.%N)
/usr/sbin/smtp-source -d -s 1 -m "$mails" -l "$size" -f alerts@monitor.example -t ops@example.org "127.0.0.1:$port"
end=$(date +%s.%N)
source_rate=$(echo "$mails / ($end - $start)" | bc -l)

read -r sent seconds corvan_rate < <("$build/smtp-send" "$port" "$mails" "$size")

printf '%-28s %10s\n' "one SMTP session" "mails/s"
printf '%-28s %10.0f\n' "smtp-source" "$source_rate"
printf '%-28s %10.0f   (%d mails in %.2f s)\n' "corvan SMTP client" "$corvan_rate" "$sent" "$seconds"
printf '%-28s %10.2f\n' "ratio corvan/smtp-source" "$(echo "$corvan_rate / $source_rate" | bc -l)"
