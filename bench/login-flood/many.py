# What bench/login-flood.sh runs for its flood from many addresses: a static file and a known agent's
# report, each asked one after the other on a new connection about four times a second, and honest form
# logins of administrators from 127.0.0.1 (the login page, then the form's POST, TRIES of them spread
# over the run, each of a user of its own: honest-0, honest-1, ...), first on the idle server, then while ADDRESSES loopback addresses (127.0.1.1 on) keep
# EACH wrong Basic logins of admin to /collector/ in flight, a new connection each, sent again as soon as
# one is answered. Prints the tries, those answered 200, p50 and p95 of the static file and the report;
# the logins answered and succeeded (302) with their times; and how the flood's logins were answered.
#
# Usage: python3 many.py PORT REPORT SECONDS ADDRESSES EACH TRIES
import base64, multiprocessing, re, resource, selectors, socket, sys, threading, time

import loopback

port, report, seconds = int(sys.argv[1]), open(sys.argv[2], "rb").read(), float(sys.argv[3])
addresses, each, tries = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
agent_auth = "Basic " + base64.b64encode(b"vigil:vigil").decode()


def ask(request, source="127.0.0.1"):
    return loopback.ask(port, request, source)


def static():
    return ask(b"GET /assets/corvan.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")[:2]


def agent():
    return ask(("POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: %s\r\n"
                "Content-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % (agent_auth, len(report))).encode() + report)[:2]


def login(user):
    """An administrator's form login as a browser makes it: (seconds for both requests, status of the POST).
    Each is of a user of its own, so that none is a login verified lately, which is not checked again."""
    took, status, head = ask(b"GET /index.csp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    m = re.search(rb"Set-Cookie: vsessionid=([^;\r\n]+)", head)
    if not m:
        return took, status
    body = b"v_username=%s&v_password=marigolds" % user.encode()
    posted, status, _ = ask(b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vsessionid=" + m.group(1) +
                            b"\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    return took + posted, status


pick = loopback.pick


def measure(label, users):
    results = {}

    def run(name, try_once):
        times, ok = [], 0
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            spent, status = try_once()
            times.append(spent)
            ok += status == 200
            time.sleep(max(0, 0.25 - spent))
        results[name] = (times, ok)

    def logins():
        done = []
        gap = seconds / tries
        for i in range(tries):
            next_at = time.monotonic() + gap
            done.append(login(users[i]))
            time.sleep(max(0, next_at - time.monotonic()))
        results["logins"] = done

    threads = [threading.Thread(target=run, args=a) for a in (("/assets/corvan.css", static), ("agent report", agent))]
    threads.append(threading.Thread(target=logins))
    [t.start() for t in threads]
    [t.join() for t in threads]
    for name in ("/assets/corvan.css", "agent report"):
        times, ok = results[name]
        print("%-8s %-20s %6d tries %6d ok  p50 %9.1f ms  p95 %9.1f ms" % (label, name, len(times), ok, pick(times, .5),
                                                                              pick(times, .95)), flush=True)
    done = results["logins"]
    good = [t for t, s in done if s == 302]
    statuses = {}
    for _, s in done:
        statuses[s] = statuses.get(s, 0) + 1
    print("%-8s %-20s %6d tries %6d ok  p50 %9.1f ms  max %9.1f ms  (%s)" % (
        label, "admin form login", len(done), len(good), pick([t for t, _ in done], .5), max(t for t, _ in done) * 1000,
        " ".join("%dx%d" % (n, s) for s, n in sorted(statuses.items()))), flush=True)


def source(a):
    return "127.0.%d.%d" % (1 + a // 250, 1 + a % 250)


def flood(first, last, stop, counts):
    """EACH wrong logins in flight from each of the addresses first..last-1 until stop is set; counts:
    answers 503, 429, 401, other (0: no answer)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    sent = [0]

    def open_one(a):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((source(a), 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        sent[0] += 1
        auth = base64.b64encode(b"admin:wrong-%d" % sent[0]).decode()
        request = ("POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\nContent-Type: text/xml\r\n"
                   "Connection: close\r\nContent-Length: 0\r\n\r\n" % auth).encode()
        sel.register(s, selectors.EVENT_WRITE, [a, request, b""])

    for a in range(first, last):
        for _ in range(each):
            open_one(a)
    tally = [0, 0, 0, 0]
    while not stop.is_set():
        for key, events in sel.select(timeout=0.2):
            s, (a, request, answer) = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ, [a, request, b""])
                    continue
                except OSError:
                    data = b""
            else:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
            if data:
                key.data[2] = answer + data
                continue
            answer = key.data[2]
            status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
            tally[{503: 0, 429: 1, 401: 2}.get(status, 3)] += 1
            sel.unregister(s)
            s.close()
            open_one(a)
        if sum(tally) >= 200:
            with counts.get_lock():
                for i in range(4):
                    counts[i] += tally[i]
            tally = [0, 0, 0, 0]
    with counts.get_lock():
        for i in range(4):
            counts[i] += tally[i]


measure("idle", ["honest-%d" % i for i in range(tries)])
stop = multiprocessing.Event()
counts = multiprocessing.Array("q", 4)
workers = 4
share = (addresses + workers - 1) // workers
procs = [multiprocessing.Process(target=flood, args=(w * share, min(addresses, (w + 1) * share), stop, counts))
         for w in range(workers) if w * share < addresses]
[p.start() for p in procs]
time.sleep(1)
measure("flood", ["honest-%d" % i for i in range(tries, 2 * tries)])
stop.set()
[p.join() for p in procs]
print("flood: %d addresses x %d wrong logins in flight: %d answered 503, %d 429, %d 401 (checked), %d other or none"
      % (addresses, each, counts[0], counts[1], counts[2], counts[3]), flush=True)
