# What bench/login-flood.sh runs for its flood from fresh addresses: FRESH loopback addresses (127.0.10.1
# on) each send ONE wrong form login of admin (a POST to /v_security_check with the server's own Origin,
# no session) and are never seen again, INFLIGHT of them at once, while from 127.0.0.1, whose
# administrator logged in before, three kinds of honest client come, one after the other, each a user of
# its own so that every login is checked (a login verified lately is not): administrators' form logins
# (the login page, then the form's POST; users fadmin-0, ...), reports of agents whose hosts are known
# (reported before by vigil) but whose own login was not verified yet (agent-0, ...), and first reports
# of new agents (new-0, ...). First on the idle server for SECONDS, then while the
# flood runs. Prints, for each kind, the tries, those answered as asked (302, 200),
# p50 and longest times, and the 429 and 503 answers; then how the flood was answered.
#
# Usage: python3 fresh.py PORT REPORT SECONDS FRESH INFLIGHT USERS
import base64, re, sys, threading, time

import loopback

port, report, seconds = int(sys.argv[1]), open(sys.argv[2], "rb").read().decode(), float(sys.argv[3])
fresh, inflight, users = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])


def ask(request, source="127.0.0.1"):
    return loopback.ask(port, request, source)


def form(body, cookie=None, origin=False, source="127.0.0.1"):
    extra = b"Cookie: vsessionid=" + cookie + b"\r\n" if cookie else b""
    if origin:
        extra += b"Origin: http://127.0.0.1:%d\r\n" % port
    return ask(b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port + extra +
               b"Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(body) +
               body, source)


def admin(name):
    took, status, head = ask(b"GET /index.csp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    m = re.search(rb"Set-Cookie: vsessionid=([^;\r\n]+)", head)
    if not m:
        return took, status
    posted, status, _ = form(b"v_username=%s&v_password=marigolds" % name.encode(), m.group(1))
    return took + posted, status


def agent(name, vigilid, password="vigil"):
    body = report.replace("5f0c3e9a2b7d41c8", vigilid).replace("web-01.example.net", vigilid + ".example.net").encode()
    auth = base64.b64encode(b"%s:%s" % (name.encode(), password.encode())).decode()
    return ask(("POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Basic %s\r\n"
                "Content-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % (auth, len(body))).encode() + body)[:2]


pick = loopback.pick


used = {"admin": 0, "agent": 0, "new": 0}


def honest(label, until):
    """The three kinds in turn until until() is true, at most USERS of each; one row each."""
    done = {"admin": [], "agent": [], "new": []}
    while not until():
        for kind in ("admin", "agent", "new"):
            i = used[kind]
            if i >= users:
                continue
            used[kind] += 1
            if kind == "admin":
                done[kind].append(admin("fadmin-%d" % i))
            elif kind == "agent":
                done[kind].append(agent("agent-%d" % i, "known-%d" % i))
            else:
                done[kind].append(agent("new-%d" % i, "new-agent-%d" % i))
            time.sleep(0.1)
        if all(used[k] >= users for k in used):
            break
    for kind, title, want in (("admin", "admin form login", 302), ("agent", "agent, not verified", 200),
                              ("new", "new agent", 200)):
        results = done[kind]
        times = [t for t, _ in results]
        statuses = {}
        for _, s in results:
            statuses[s] = statuses.get(s, 0) + 1
        print("%-6s %-20s %5d tries %5d answered  p50 %8.1f ms  max %8.1f ms  %4d 429  %4d 503  (%s)" % (
            label, title, len(results), sum(1 for _, s in results if s == want), pick(times, .5),
            max(times) * 1000 if times else float("nan"), statuses.get(429, 0), statuses.get(503, 0),
            " ".join("%dx%d" % (n, s) for s, n in sorted(statuses.items()))), flush=True)


def flood(counts, lock, finished):
    nxt = [0]

    def one():
        while True:
            with lock:
                n = nxt[0]
                nxt[0] += 1
            if n >= fresh:
                return
            source = "127.0.%d.%d" % (10 + n // 250, 1 + n % 250)
            _, status, _ = form(b"v_username=admin&v_password=wrong-%d" % n, origin=True, source=source)
            with lock:
                counts[status] = counts.get(status, 0) + 1

    workers = [threading.Thread(target=one) for _ in range(inflight)]
    [w.start() for w in workers]
    [w.join() for w in workers]
    finished.set()


for i in range(users):
    if agent("vigil", "known-%d" % i)[1] != 200:
        sys.exit("login-flood: the known agents' first reports were refused")
start = time.monotonic()
honest("idle", lambda: time.monotonic() - start > seconds)
counts, lock, finished = {}, threading.Lock(), threading.Event()
began = time.monotonic()
took = []
f = threading.Thread(target=lambda: (flood(counts, lock, finished), took.append(time.monotonic() - began)))
f.start()
time.sleep(0.5)
honest("flood", finished.is_set)
f.join()
print("flood: %d fresh addresses, one wrong form login each, %d in flight, over %.1f s: %s" % (
    fresh, inflight, took[0], " ".join("%dx%d" % (n, s) for s, n in sorted(counts.items()))), flush=True)
