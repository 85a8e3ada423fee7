#!/usr/bin/env bash
# Logins that flood the login throttle, from outside: a corvan on a fresh SQLite home, the administrator
# logged in through the form from 127.0.0.1, the floods from other loopback addresses.
#
# First the throttle's memory: the server's resident memory (VmRSS) idle, after five form logins with
# 20 MB `v_username` values from one address, and after five more from each of four other addresses
# (a name that long is no user's; what the throttle keeps of it is what stays).
#
# Then two floods, each from an address of its own: five slow logins in flight, then 300 small wrong
# logins of admin at once from the same address, while the administrator's /session/get is asked every
# 50 ms from 127.0.0.1. The slow logins are form logins with 45 MB `v_username` values in the first, and
# wrong passwords of a user whose stored hash takes seconds to check (32 passes over 64 MiB) in the
# second. Each row: how the 300 were answered (429 with Retry-After, others), the median and longest
# time to their answers, those answered within a second, the five slow ones' answers and longest time,
# the most threads the server ran meanwhile (its processors are started on demand, up to 128), and the
# /session/get times (median, 95th percentile, longest) against the same asked idle.
#
# Then guessers of passwords verified lately (login-flood/guess.py): right after vigil's agent report, one
# address that waits after its failures sends GUESSES Basic guesses of vigil's password to /collector/
# over 64 keep-alive connections, the right one last (guesses a second, their answers, whether the right
# one got in); and after admin's form login, a fresh address posts BURST form logins of admin over 200
# connections at once, the right one 150th, and again 4 s and 8 s later (their answers, whether the
# right one logged in and after how long).
#
# Last a flood from many addresses (login-flood/many.py): ADDRESSES loopback addresses (127.0.1.1 on) each
# keep EACH wrong Basic logins of admin to /collector/ in flight, a new connection each, for DURATION,
# while a static file and a known agent's report are asked about four times a second and administrators
# log in through the form from 127.0.0.1 TRIES times of each kind, each once (a login verified lately is
# not checked): those with an earlier success at 127.0.0.1 and those logging in there for the first
# time; their tries, answers, p50, p95 and longest times beside the same idle, and how the flood was
# answered (503, 429, 401 for a checked password).
#
# And a flood from fresh addresses (login-flood/fresh.py): FRESH loopback addresses (127.0.10.1 on) each
# send ONE wrong form login and are never seen again, INFLIGHT at once, while from 127.0.0.1 (whose
# administrator logged in before) administrators log in through the form, agents whose login was not
# verified yet report, and new agents send their first reports, each a user of its own: their tries,
# answers, p50 and longest times, 429 and 503 answers, beside the same idle, and how long the flood took
# and how it was answered. Asserts nothing.
#
# Usage: bench/login-flood.sh [build folder, default build/bench]   (FLOOD=300 small logins; GUESSES=5001
#        Basic guesses, BURST=1000 form logins; ADDRESSES=250 EACH=14 DURATION=45 seconds TRIES=10 for the
#        flood from many addresses; FRESH=762 INFLIGHT=44 FRESH_SECONDS=6 of honest clients on the idle
#        server, USERS=150 of each kind for the flood from fresh addresses; ONLY_GUESS=1 runs the
#        guessers alone, ONLY_MANY=1 the flood from many addresses alone, ONLY_FRESH=1 the one from fresh
#        addresses alone)
set -euo pipefail
bench=login-flood
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=${1:-build/bench}
flood=${FLOOD:-300}
addresses=${ADDRESSES:-250}
each=${EACH:-14}
seconds=${DURATION:-45}
seconds=${seconds%s}
tries=${TRIES:-10}
guesses=${GUESSES:-5001}
burst=${BURST:-1000}
fresh=${FRESH:-762}
inflight=${INFLIGHT:-44}
fresh_seconds=${FRESH_SECONDS:-6}
users=${USERS:-150}
bench_init "$build/corvan"
for tool in "$build/corvan-pwhash" sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "$bench: $tool is missing (make bench builds it)" >&2; exit 1; }
done
. "$here/collector/home.sh"

# Administrators fadmin-N with admin's password and roles, agents agent-N and new-N with vigil's, for
# the flood from fresh addresses, and administrators honest-N for the flood from many addresses (each
# logs in once, so that every honest login is checked: a login verified lately is not): made before the
# start, since the engine knows its users from its start on. The start's audit of default passwords is
# turned off, or it would check each of them.
users_sql="UPDATE corvan SET auditdefaultpasswords=0;"
for i in $(seq 0 $((4 * tries - 1))); do
  users_sql+="INSERT INTO users (id, uname, password, fullname, refresh) SELECT $((900100 + i)), 'honest-$i', password, 'Honest', 0 FROM users WHERE uname='admin';
INSERT INTO userroles (userid, roleid) SELECT $((900100 + i)), roleid FROM userroles WHERE userid=(SELECT id FROM users WHERE uname='admin');"
done
for i in $(seq 0 $((users - 1))); do
  users_sql+="INSERT INTO users (id, uname, password, fullname, refresh) SELECT $((901000 + i)), 'fadmin-$i', password, 'Honest', 0 FROM users WHERE uname='admin';
INSERT INTO userroles (userid, roleid) SELECT $((901000 + i)), roleid FROM userroles WHERE userid=(SELECT id FROM users WHERE uname='admin');"
  for kind in agent new; do
    id=$((902000 + i)); [ $kind = new ] && id=$((903000 + i))
    users_sql+="INSERT INTO users (id, uname, password, fullname, refresh) SELECT $id, '$kind-$i', password, 'Agent', 0 FROM users WHERE uname='vigil';
INSERT INTO userroles (userid, roleid) SELECT $id, roleid FROM userroles WHERE userid=(SELECT id FROM users WHERE uname='vigil');"
  done
done
start_fresh "$users_sql"
admin_session
curl -s -H "$cookie" "$base/session/get" | grep -q '"CSRFToken"' || { echo "$bench: /session/get gives no token" >&2; exit 1; }
# The password "the dear one" at 32 passes over 64 MiB: a check of it takes seconds. Stored after the
# start, so that the start's audit of default passwords does not check it.
dear='$argon2id$v=19$m=65536,t=32,p=1$SwMc6uzs5BdIGczkMuaqHw$TvZW/gZY0Pz6B20OOJzS0kr4guBzL9hR0TcvFOOmbJM'
sqlite3 "$home/db/corvan.db" "INSERT INTO users (id, uname, password, fullname, refresh) VALUES (900070, 'dear', '$dear', 'Dear', 0)"

printf 'corvan login floods, %s cores, load %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "${ONLY_MANY:-}${ONLY_FRESH:-}${ONLY_GUESS:-}" ] || python3 - "$port" "$session" "${pids[0]}" "$flood" <<'PY'
import os, re, socket, statistics, sys, threading, time
port, session, pid, flood = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
MB = 1 << 20

def exchange(source, request, sent=None):
    """One request on a connection of its own from the source address: (status, Retry-After or None,
    seconds from the request's last byte to the answer's end, the answer's head)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=300, source_address=(source, 0))
    try:
        s.sendall(request)
        started = time.perf_counter()
        if sent:
            sent.set()
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
        took = time.perf_counter() - started
    finally:
        s.close()
    answer = b"".join(chunks)
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    m = re.match(r"HTTP/1\.[01] (\d+)", head)
    retry = re.search(r"\r\nRetry-After: (\d+)", head)
    return (int(m.group(1)) if m else 0), (retry.group(1) if retry else None), took, head

def get(source, path, cookie=None):
    extra = "Cookie: vsessionid=%s\r\n" % cookie if cookie else ""
    return exchange(source, ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n" % (path, extra)).encode())

def login_request(cookie, body):
    return (b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vsessionid=" + cookie.encode() +
            b"\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)

def pre_login(source):
    """The session cookie that the login page gives the address."""
    status, _, _, head = get(source, "/index.csp")
    m = re.search(r"Set-Cookie: vsessionid=([^;\r\n]+)", head)
    if not m:
        sys.exit("login-flood: no session cookie for %s (%d)" % (source, status))
    return m.group(1)

def rss():
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) / 1024

def threads():
    return len(os.listdir("/proc/%d/task" % pid))

def ms(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))] * 1000 if values else float("nan")

# ---- The throttle's memory
def long_names(source):
    cookie = pre_login(source)
    for i in range(5):
        exchange(source, login_request(cookie, b"v_username=" + bytes([ord("a") + i]) * (20 * MB) + b"&v_password=wrong"))

print("\n%-52s %10s" % ("resident memory", "MB"))
time.sleep(1)
print("%-52s %10.1f" % ("idle", rss()))
long_names("127.0.0.10")
time.sleep(2)
print("%-52s %10.1f" % ("after five 20 MB names from one address", rss()))
for a in range(11, 15):
    long_names("127.0.0.%d" % a)
time.sleep(2)
print("%-52s %10.1f" % ("after five more from each of four other addresses", rss()))

# ---- Floods
def probe(times, stop):
    while not stop.is_set():
        status, _, took, _ = get("127.0.0.1", "/session/get", session)
        times.append(took if status == 200 else float("inf"))
        time.sleep(0.05)

idle = []
stop = threading.Event()
t = threading.Thread(target=probe, args=(idle, stop))
t.start()
time.sleep(3)
stop.set()
t.join()

print("\n%-22s %5s %5s %8s %8s %7s %-16s %8s %7s %9s %9s %9s" % (
    "", "429", "other", "p50 ms", "max ms", "<1 s", "slow answers", "slow s", "threads",
    "get p50", "get p95", "get max"))
print("%-22s %5s %5s %8s %8s %7s %-16s %8s %7s %9.1f %9.1f %9.1f" % (
    "idle", "", "", "", "", "", "", "", "", ms(idle, .5), ms(idle, .95), max(idle) * 1000))

def run(label, source, slow_body):
    cookie = pre_login(source)
    slow, slow_sent, slow_threads = [], [], []
    for i in range(5):
        sent = threading.Event()
        slow_sent.append(sent)
        request = login_request(cookie, slow_body(i))
        slow_threads.append(threading.Thread(target=lambda r=request, e=sent: slow.append(exchange(source, r, e))))
    gets, stop, most = [], threading.Event(), [threads()]
    prober = threading.Thread(target=probe, args=(gets, stop))
    prober.start()
    [t.start() for t in slow_threads]
    for e in slow_sent:
        e.wait()
    time.sleep(0.3)  # the bodies are read and on processors
    answers = []
    small = [threading.Thread(target=lambda i=i: answers.append(
        exchange(source, login_request(cookie, b"v_username=admin&v_password=wrong-%d" % i)))) for i in range(flood)]
    [t.start() for t in small]
    while any(t.is_alive() for t in small + slow_threads):
        most[0] = max(most[0], threads())
        time.sleep(0.05)
    [t.join() for t in small + slow_threads]
    stop.set()
    prober.join()
    refused = [a for a in answers if a[0] == 429 and a[1]]
    times = [a[2] for a in answers]
    codes = {}
    for a in slow:
        codes[a[0]] = codes.get(a[0], 0) + 1
    print("%-22s %5d %5d %8.0f %8.0f %7d %-16s %8.1f %7d %9.1f %9.1f %9.1f" % (
        label, len(refused), len(answers) - len(refused), ms(times, .5), max(times) * 1000,
        sum(1 for x in times if x < 1), " ".join("%dx%d" % (n, c) for c, n in sorted(codes.items())),
        max(a[2] for a in slow), most[0], ms(gets, .5), ms(gets, .95), max(gets) * 1000))

run("45 MB names", "127.0.0.2", lambda i: b"v_username=" + bytes([ord("k") + i]) * (45 * MB) + b"&v_password=wrong")
run("dear hash", "127.0.0.3", lambda i: b"v_username=dear&v_password=guess-%d" % i)
PY

# ---- A flood from many addresses
# The agent's report: the documented minimal one, without its event (each would be saved and matched).
cat >"$dir/report.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<vigil id="5f0c3e9a2b7d41c8" incarnation="1700000000" version="5.33.0">
 <server><localhostname>web-01.example.net</localhostname><poll>30</poll><uptime>86400</uptime></server>
 <platform><name>Linux</name><release>6.1.0</release><machine>x86_64</machine><cpu>4</cpu><memory>8047260</memory><swap>1048572</swap></platform>
 <services>
  <service name="web-01.example.net"><type>5</type><status>0</status><monitor>1</monitor></service>
 </services>
</vigil>
XML
status=$(curl -s -o /dev/null -w '%{http_code}' -u vigil:vigil -H 'Content-Type: text/xml' \
  --data-binary @"$dir/report.xml" "$base/collector/")
[ "$status" = 200 ] || { echo "$bench: the first report was answered $status" >&2; exit 1; }
if [ -z "${ONLY_MANY:-}${ONLY_FRESH:-}" ]; then
  printf '\nguessers of passwords verified lately, load %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
  python3 "$here/login-flood/guess.py" "$port" "$dir/report.xml" "$guesses" "$burst"
fi
[ -n "${ONLY_GUESS:-}" ] && exit 0
if [ -z "${ONLY_FRESH:-}" ]; then
  printf '\nflood from many addresses, %s s each, load %s\n' "$seconds" "$(cut -d' ' -f1-3 /proc/loadavg)"
  python3 "$here/login-flood/many.py" "$port" "$dir/report.xml" "$seconds" "$addresses" "$each" "$tries"
fi
[ -n "${ONLY_MANY:-}" ] && exit 0

# ---- A flood from fresh addresses
printf '\nflood from fresh addresses, load %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/login-flood/fresh.py" "$port" "$dir/report.xml" "$fresh_seconds" "$fresh" "$inflight" "$users"
