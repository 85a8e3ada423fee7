#!/usr/bin/env bash
# Anonymous churn against an honest login: a corvan on a fresh SQLite home with the shipped server.xml
# (the interface's context holds 1,000 sessions), and from other loopback addresses (127.0.0.2 and up)
# clients that never log in: some first make 1,010 sessions and send each one's cookie back once (so
# none is new), then keep sending GET / without a cookie, at a set rate or as fast as one connection
# goes. Meanwhile visitors from 127.0.0.1 load the login page (GET /, which gives the session cookie)
# and post the administrator's right password 1 to 8 s later, as a browser does (with the page's
# Origin) and as a script does (the cookie only); a login counts when it is answered 302 and the
# dashboard (/index.csp) then comes with the new cookie. Each row gives, for each kind of visitor, the
# logins that counted of those tried, the mean time of the form's POST, the anonymous requests the
# flood made a second, and the lines the error log has about sessions without a login that gave way at
# their address's limit. Each row runs on a server of its own. Asserts nothing.
#
# Usage: bench/anonymous-sessions.sh [build folder, default build/bench]
#   (ROUNDS=2: each visitor tries every wait from 1 to 8 s this many times; KEPT=1010 sessions made
#   and sent back before the flood)
set -euo pipefail
bench=anonymous-sessions
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
rounds=${ROUNDS:-2}
kept=${KEPT:-1010}
bench_init "$build/corvan"
for tool in sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "$bench: $tool is missing" >&2; exit 1; }
done
. "$here/collector/home.sh"

printf 'corvan: anonymous sessions from other addresses against the administrator'"'"'s login, %s cores, load %s\n' \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-52s %14s %14s %10s %7s\n' "" "browser ok" "script ok" "flood/s" "lines"

# row TITLE ADDRESSES KEPT RATE: a fresh corvan; ADDRESSES flooding clients (127.0.0.2 up), each first
# making KEPT sessions it sends back once, then sending GET / without a cookie RATE times a second (0: as
# fast as it goes) while the visitors log in.
row() {
  local title=$1 addresses=$2 keep=$3 rate=$4 name
  name=row$((++rows))
  port=$(free_port)
  make_home "$name" "$port" ""
  home=$dir/$name
  sqlite3 "$home/db/corvan.db" "UPDATE corvan SET welcome=0"
  "$build/corvan" -r "$home" -i >"$home/output" 2>&1 &
  local pid=$!
  pids=("$pid" "${pids[@]}")
  wait_port "$port"
  local figures
  figures=$(python3 - "$port" "$addresses" "$keep" "$rate" "$rounds" <<'PY'
import http.client, sys, threading, time
port, addresses, keep, rate, rounds = (int(a) for a in sys.argv[1:6])
origin = "http://127.0.0.1:%d" % port

def cookie_of(r):
    for k, v in r.getheaders():
        if k.lower() == "set-cookie" and v.startswith("vsessionid="):
            return v.split(";")[0]
    return None

class Client:
    """One keep-alive connection from a source address, opened again when the server closes it."""
    def __init__(self, source):
        self.source, self.c = source, None
    def send(self, method, path, body=None, headers={}):
        for attempt in range(2):
            try:
                if self.c is None:
                    self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(self.source, 0))
                self.c.request(method, path, body, headers)
                r = self.c.getresponse()
                r.body = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.c.close()
                    self.c = None
                return r
            except (http.client.HTTPException, OSError):
                if self.c:
                    self.c.close()
                self.c = None
                if attempt:
                    raise

stop = threading.Event()
flooded = [0]

def flood(source, ready):
    c = Client(source)
    for _ in range(keep):
        cookie = cookie_of(c.send("GET", "/"))
        if cookie:
            c.send("GET", "/", headers={"Cookie": cookie})
    ready.release()
    started = time.time()
    sent = 0
    while not stop.is_set():
        c.send("GET", "/")
        sent += 1
        flooded[0] += 1
        if rate:
            pause = started + sent / rate - time.time()
            if pause > 0:
                time.sleep(pause)

results = {"browser": [], "script": []}

def visit(kind, wait):
    c = Client("127.0.0.1")
    cookie = cookie_of(c.send("GET", "/"))
    if not cookie:
        results[kind].append((False, 0))
        return
    time.sleep(wait)
    headers = {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie}
    if kind == "browser":
        headers["Origin"] = origin
    started = time.perf_counter()
    r = c.send("POST", "/v_security_check", "v_username=admin&v_password=marigolds", headers)
    took = time.perf_counter() - started
    ok = False
    if r.status == 302:
        after = cookie_of(r) or cookie
        page = c.send("GET", "/index.csp", headers={"Cookie": after})
        ok = page.status == 200 and b"v_security_check" not in page.body
    results[kind].append((ok, took))

ready = threading.Semaphore(0)
floods = [threading.Thread(target=flood, args=("127.0.0.%d" % (2 + a), ready)) for a in range(addresses)]
[t.start() for t in floods]
for _ in floods:
    ready.acquire()
time.sleep(1)
counted, since = flooded[0], time.time()
for _ in range(rounds):
    visitors = [threading.Thread(target=visit, args=(kind, wait)) for kind in results for wait in range(1, 9)]
    [t.start() for t in visitors]
    [t.join() for t in visitors]
per_second = (flooded[0] - counted) / (time.time() - since)
stop.set()
[t.join() for t in floods]

def cell(kind):
    tries = results[kind]
    ok = [t for good, t in tries if good]
    mean = sum(ok) / len(ok) * 1000 if ok else float("nan")
    return "%d/%d %5.0fms" % (len(ok), len(tries), mean)

print("%14s %14s %10.0f" % (cell("browser"), cell("script"), per_second))
PY
)
  kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  local lines
  lines=$(grep -c 'sessions without a login gave way' "$home/logs/error.log" 2>/dev/null || true)
  printf '%-52s %s %7s\n' "$title" "$figures" "${lines:-0}"
}

rows=0
row "$kept kept, then 10 GET/s, one address" 1 "$kept" 10
row "$kept kept, then 1 GET/s, one address" 1 "$kept" 1
row "as fast as it goes, one address, no setup" 1 0 0
row "$kept kept each, then as fast as they go, 4 addresses" 4 "$kept" 0
