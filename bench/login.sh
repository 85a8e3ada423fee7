#!/usr/bin/env bash
# Form logins and the session servlet: a corvan on a fresh SQLite database with USERS users of their own
# (each name logs in once, so every login checks its password against the stored libsodium hash and
# none is answered from the realm's memory of verified logins), logged in through the login form as a
# browser does (a page that needs a login for the session cookie, then the form's POST) by 1, 8 and 32
# clients at once. Each row gives logins per second, the mean and p99 time of the form's POST (of the
# logins answered, 302), the logins answered busy (503: more waiting than the realm lets wait) and those
# that failed otherwise, each counted apart and left out of the mean; beside it the peer: the same
# number of corvan-pwhash processes at once, each checking the same stored hash in a loop (mean ms a
# check), which shows what this machine's cores give at that moment. The last line: the mean of 32 at
# once against one alone, which must stay within 6x (hashes run one a core, never under the realm's
# mutex) with no login answered busy (a busy answer is quick and leaves its wait out of the mean), and
# the same ratio of the peer. Then wrk reads /session/get of one logged-in session over 64 keep-alive
# connections, against the floor of 20,000 requests per second. Last, on a second corvan, the login of
# one account (the form's POST, its password verified a moment before) with no other sessions in the
# table, then again once other accounts hold 40,000 sessions there (40 accounts of 1,000, each logged
# in through the form): the second against the first, which should stay within 1.5x (a login looks only
# at the sessions of its own user). Asserts nothing; prints "over the floor" where a figure misses.
#
# Usage: bench/login.sh [build folder, default build/bench]
#   (SECONDS_EACH=10 for each login row, USERS=5000, DURATION=10s THREADS=8 for the wrk row,
#   SESSIONS=40000 other sessions for the last row)
set -euo pipefail
bench=login
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
each=${SECONDS_EACH:-10}
users=${USERS:-5000}
bench_init "$build/corvan"
for tool in "$build/corvan-pwhash" sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "$bench: $tool is missing (make bench builds it)" >&2; exit 1; }
done
. "$here/collector/home.sh"

# start_home NAME USERS...: a corvan on a free port (sets port and home) with a fresh SQLite home
# $dir/NAME, past the first-run wizard and with no audit of default passwords (it would check each user's
# hash at start), whose users are the administrator and each "PREFIX COUNT FIRST-ID" given: PREFIX0 to
# PREFIX<COUNT-1>, sharing the administrator's hash (each still pays for its check). Every login row
# leaves its sessions logged in; the context's own limit of 1000 would refuse sessions long before the
# rows end and count as failed logins what is the limit at work: it is raised to 100,000 (and the
# limit of each user to $per_user when set).
start_home() {
  local name=$1 spec prefix count first i
  shift
  port=$(free_port)
  make_home "$name" "$port" ""
  home=$dir/$name
  sed -i "s/maxActiveSessions=\"[0-9]*\"/maxActiveSessions=\"100000\"${per_user:+ maxSessionsPerUser=\"$per_user\"}/" "$home/conf/server.xml"
  grep -q 'maxActiveSessions="100000"' "$home/conf/server.xml" || { echo "$bench: no session limit to raise in server.xml" >&2; exit 1; }
  {
    echo "UPDATE corvan SET welcome=0, auditdefaultpasswords=0;"
    echo "BEGIN;"
    for spec in "$@"; do
      read -r prefix count first <<<"$spec"
      for ((i = 0; i < count; i++)); do
        echo "INSERT INTO users (id, uname, password, fullname, refresh) SELECT $((first + i)), '$prefix$i', password, '$prefix', 0 FROM users WHERE uname='admin';"
      done
    done
    echo "COMMIT;"
  } | sqlite3 -bail "$home/db/corvan.db"
  "$build/corvan" -r "$home" -i >"$home/output" 2>&1 &
  pids=("$!" "${pids[@]}")
  wait_port "$port"
}

start_home sqlite "bench $users 1000000"
db=$home/db/corvan.db
base=http://127.0.0.1:$port

printf 'corvan form logins against %s users, %s s a row, %s cores, load %s\n' "$users" "$each" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
# One logged-in session for wrk, read after the login rows.
jar=$dir/cookies
# Made before the login rows: their thousands of sessions fill the context's session limit, and a
# session that logged in and came back is never the one that gives way.
for ((try = 0; try < 10; try++)); do
  rm -f "$jar"
  curl -s -o /dev/null -c "$jar" -b "$jar" "$base/index.csp"
  curl -s -o /dev/null -c "$jar" -b "$jar" --data "v_username=admin&v_password=marigolds" "$base/v_security_check"
  session=$(awk '$6 == "vsessionid" { print $7 }' "$jar" | tail -1)
  cookie="Cookie: vsessionid=$session"
  curl -s -H "$cookie" "$base/session/get" | grep -q '"CSRFToken"' && break
  sleep 1
done
curl -s -H "$cookie" "$base/session/get" | grep -q '"CSRFToken"' || { echo "$bench: /session/get gives no token" >&2; exit 1; }
stored=$(sqlite3 "$db" "SELECT password FROM users WHERE uname='admin'")
python3 - "$port" "$each" "$users" "$build/corvan-pwhash" "$stored" <<'PY'
import http.client, subprocess, sys, threading, time
port, seconds, users, pwhash, stored = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
lock = threading.Lock()
next_user = [0]

def take():
    with lock:
        n = next_user[0]
        next_user[0] += 1
    if n >= users:
        sys.exit("login: more logins than users; lower SECONDS_EACH or raise USERS")
    return n

def login(times, busy, failures, end):
    while time.time() < end:
        n = take()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/index.csp")
        r = c.getresponse()
        r.read()
        cookie = [v.split(";")[0] for k, v in r.getheaders() if k.lower() == "set-cookie" and v.startswith("vsessionid=")]
        if not cookie:
            failures.append("no session cookie")
            continue
        body = "v_username=bench%d&v_password=marigolds" % n
        started = time.perf_counter()
        c.request("POST", "/v_security_check", body,
                  {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie[0]})
        r = c.getresponse()
        r.read()
        took = time.perf_counter() - started
        c.close()
        if r.status == 302:
            times.append(took)
        elif r.status == 503:
            busy.append(took)
        else:
            failures.append(r.status)

def check(times, end):
    while time.time() < end:
        started = time.perf_counter()
        subprocess.run([pwhash, "--verify"], input=(stored + "\nmarigolds\n").encode(), check=True)
        times.append(time.perf_counter() - started)

def peer(clients):
    times = []
    end = time.time() + seconds / 2
    threads = [threading.Thread(target=check, args=(times, end)) for _ in range(clients)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    return sum(times) / len(times) * 1000

means, peers, busies = {}, {}, {}
print("%-24s %12s %10s %10s %8s %8s %14s" % ("", "logins/s", "mean ms", "p99 ms", "busy", "failed", "peer mean ms"))
for clients in (1, 8, 32):
    times, busy, failures = [], [], []
    end = time.time() + seconds
    threads = [threading.Thread(target=login, args=(times, busy, failures, end)) for _ in range(clients)]
    started = time.time()
    [t.start() for t in threads]
    [t.join() for t in threads]
    elapsed = time.time() - started
    times.sort()
    mean = sum(times) / len(times) * 1000 if times else float("nan")
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1000 if times else float("nan")
    means[clients] = mean
    busies[clients] = len(busy)
    peers[clients] = peer(clients)
    print("%-24s %12.1f %10.1f %10.1f %8d %8d %14.1f" % ("%d client%s at once" % (clients, "" if clients == 1 else "s"),
                                                        len(times) / elapsed, mean, p99, len(busy), len(failures),
                                                        peers[clients]))
ratio = means[32] / means[1]
verdict = "" if ratio <= 6 and not busies[32] else "over the floor"
if busies[32]:
    verdict += " (%d answered busy, left out of the mean)" % busies[32]
print("%-24s %12.2f %s (peer %.2f)" % ("32 at once / 1 (max 6)", ratio, verdict, peers[32] / peers[1]))
PY

threads=${THREADS:-8}
connections=64
read -r r p c <<<"$(rate -H "$cookie" "$base/session/get")"
printf '\n%-38s %12s %9s %7s\n' "" "req/s" "p99" "cpu us"
printf '%-38s %12s %9s %7s %s\n' "/session/get, 64 connections" "$r" "$p" "$c" \
  "$(awk -v r="$r" 'BEGIN { print (r + 0 >= 20000) ? "" : "over the floor (20000)" }')"

# ---- A login beside many other sessions
sessions=${SESSIONS:-40000}
fillers=$(( (sessions + 999) / 1000 ))
# probe0 logs in; fill0 to fill<fillers-1> hold the other sessions, 1,000 each (the limit a user is
# raised to, so that making them costs 40 password checks, not 800).
per_user=1000 start_home table "probe 1 2000000" "fill $fillers 2000001"
python3 - "$port" "$sessions" "$fillers" <<'PY'
import http.client, sys, threading, time
port, sessions, fillers = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

class Client:
    """A browser that keeps one connection and no cookie between logins."""
    def __init__(self):
        self.c = None
    def send(self, method, path, body=None, headers={}):
        for attempt in range(2):
            try:
                if self.c is None:
                    self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                self.c.request(method, path, body, headers)
                r = self.c.getresponse()
                r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.c.close()
                    self.c = None
                return r
            except (http.client.HTTPException, OSError):
                self.c = None
                if attempt:
                    raise
    def login(self, user):
        """The seconds the form's POST took, or None when it was not answered 302."""
        r = self.send("GET", "/index.csp")
        cookie = [v.split(";")[0] for k, v in r.getheaders() if k.lower() == "set-cookie" and v.startswith("vsessionid=")]
        if not cookie:
            return None
        started = time.perf_counter()
        r = self.send("POST", "/v_security_check", "v_username=%s&v_password=marigolds&v_remember_me=on" % user,
                      {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie[0]})
        took = time.perf_counter() - started
        return took if r.status == 302 else None

def probe(logins=400, warm=20):
    c = Client()
    times = [c.login("probe0") for _ in range(logins)][warm:]
    ok = sorted(t for t in times if t is not None)
    return sum(ok) / len(ok) * 1000, ok[len(ok) // 2] * 1000, len(times) - len(ok)

def fill(users, made):
    c = Client()
    for u in users:
        for _ in range(1000):
            if c.login("fill%d" % u) is not None:
                made.append(1)

none = probe()
started = time.time()
made, threads = [], []
for t in range(8):
    threads.append(threading.Thread(target=fill, args=(range(t, fillers, 8), made)))
[t.start() for t in threads]
[t.join() for t in threads]
filled = time.time() - started
full = probe()
print("\n%-38s %10s %10s %8s" % ("one account's form login", "mean ms", "p50 ms", "failed"))
print("%-38s %10.2f %10.2f %8d" % ("no other session", none[0], none[1], none[2]))
print("%-38s %10.2f %10.2f %8d" % ("%d other sessions (%.0f s to make)" % (len(made), filled), full[0], full[1], full[2]))
ratio = full[0] / none[0]
print("%-38s %10.2f %s" % ("%d others / none (max 1.5)" % len(made), ratio, "" if ratio <= 1.5 else "over the floor"))
PY
