# What bench/login-flood.sh runs for its flood from many addresses: a static file and a known agent's
# report, each asked one after the other on a new connection about four times a second, and honest form
# logins of administrators from 127.0.0.1 (the login page, then the form's POST, TRIES of each kind spread
# over the run, each of a user of its own so that every login is checked), first on the idle server,
# then while ADDRESSES loopback addresses (127.0.1.1 on) keep EACH wrong Basic logins of admin to
# /collector/ in flight, a new connection each, sent again as soon as one is answered. Two kinds of
# administrator: those with an earlier success at their address (honest-0 to honest-2*TRIES-1, each
# from an address of its own, 127.0.50.1 on, logged in there once, then admin set their passwords anew,
# so that their logins are checked again), and those who log in for the first time from 127.0.0.1, where
# admin logged in before (the next 2*TRIES). Prints the tries, those answered 200, p50 and
# p95 of the static file and the report; the logins answered and succeeded (302) with their p50, p95
# and longest times; and how the flood's logins were answered.
#
# Usage: python3 many.py PORT REPORT SECONDS ADDRESSES EACH TRIES
import base64, http.client, json, multiprocessing, re, resource, selectors, socket, sys, threading, time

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


def home_of(user):
    """Where the administrator logs in from: those with an earlier success each from an address of their
    own, where that success was (an address keeps the places of a few users only); the others from
    127.0.0.1, where admin logged in before."""
    n = int(user.split("-")[1]) if user.startswith("honest-") else 2 * tries
    return "127.0.50.%d" % (n + 1) if n < 2 * tries else "127.0.0.1"


def login(user, password="marigolds", session=False):
    """An administrator's form login as a browser makes it: (seconds for both requests, status of the POST),
    and with session the session cookie it holds afterwards. Each is of a user of its own, so that none is
    a login verified lately, which is not checked again."""
    source = home_of(user)
    took, status, head = loopback.ask(port, b"GET /index.csp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                      source, whole=True, connects=Connects)
    m = re.search(rb"Set-Cookie: vsessionid=([^;\r\n]+)", head)
    if not m:
        Refused.append("login page %d: %s" % (status, loopback.reason(head)))
        return (took, status, None) if session else (took, status)
    cookie = m.group(1)
    body = b"v_username=%s&v_password=%s" % (user.encode(), password.encode())
    posted, status, head = loopback.ask(port, b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vsessionid=" +
                                        cookie + b"\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                        b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body, source, whole=True, connects=Connects)
    if status != 302:
        Refused.append("login %d: %s" % (status, loopback.reason(head)))
    Split.append((took, posted))
    m = re.search(rb"Set-Cookie: vsessionid=([^;\r\n]+)", head)
    return (took + posted, status, m.group(1) if m else cookie) if session else (took + posted, status)


def earn_places(users, password):
    """Each user logs in once from 127.0.0.1, then admin sets its password anew: the address has the
    user's earlier success, and the realm no longer remembers that login."""
    _, status, cookie = login("admin", session=True)
    if status != 302:
        sys.exit("many.py: admin's login was answered %d" % status)
    api = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    api.request("GET", "/session/get", headers={"Cookie": "vsessionid=" + cookie.decode()})
    token = json.loads(api.getresponse().read())["CSRFToken"]
    api.close()
    for n, user in enumerate(users):
        spent, status = login(user)
        if status != 302:
            sys.exit("many.py: %s's first login was answered %d" % (user, status))
        body = "id=%d&uname=%s&password=%s&fullname=Honest" % (900100 + int(user.split("-")[1]), user, password)
        api = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        api.request("POST", "/admin/users/update", body, {"Cookie": "vsessionid=" + cookie.decode(), "CSRFToken": token,
                                                          "Content-Type": "application/x-www-form-urlencoded"})
        answer = api.getresponse()
        if answer.status != 200:
            sys.exit("many.py: %s's new password was answered %d %s" % (user, answer.status, answer.read()[:300]))
        api.close()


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
        done = {"earlier": [], "first": []}
        gap = seconds / (2 * tries)
        for i in range(tries):
            for kind, user in (("earlier", users[0][i]), ("first", users[1][i])):
                next_at = time.monotonic() + gap
                done[kind].append(login(user, Renewed if kind == "earlier" else "marigolds"))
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
    for kind, title in (("earlier", "admin, earlier login"), ("first", "admin, first login")):
        done = results["logins"][kind]
        good = [t for t, s in done if s == 302]
        statuses = {}
        for _, s in done:
            statuses[s] = statuses.get(s, 0) + 1
        times = [t for t, _ in done]
        print("%-8s %-20s %6d tries %6d ok  p50 %9.1f ms  p95 %9.1f ms  max %9.1f ms  (%s)" % (
            label, title, len(done), len(good), pick(times, .5), pick(times, .95), max(times) * 1000,
            " ".join("%dx%d" % (n, s) for s, n in sorted(statuses.items()))), flush=True)
    print("%-8s   of those: the login page p50 %.1f ms p95 %.1f ms, the form's POST p50 %.1f ms p95 %.1f ms" % (
        label, pick([g for g, _ in Split], .5), pick([g for g, _ in Split], .95), pick([p for _, p in Split], .5),
        pick([p for _, p in Split], .95)), flush=True)
    print("%-8s   their connections accepted after p50 %.1f ms p95 %.1f ms max %.1f ms (a connection refused for want of room"
          " in the listen queue is tried again by the client's kernel after 1 s, 3 s, 7 s, ...)" % (
              label, pick(Connects, .5), pick(Connects, .95), pick(Connects, 1)), flush=True)
    for why in sorted(set(Refused)):
        print("%-8s   refused %dx: %s" % (label, Refused.count(why), why), flush=True)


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


Renewed = "marigolds-2"
Refused = []  # why honest logins were refused
Split = []  # the login page's and the form's times of each honest login
Connects = []  # the times until their connections were accepted
honest = lambda first, count: ["honest-%d" % i for i in range(first, first + count)]
earn_places(honest(0, 2 * tries), Renewed)
del Split[:]
del Connects[:]
measure("idle", (honest(0, tries), honest(2 * tries, tries)))
stop = multiprocessing.Event()
counts = multiprocessing.Array("q", 4)
workers = 4
share = (addresses + workers - 1) // workers
procs = [multiprocessing.Process(target=flood, args=(w * share, min(addresses, (w + 1) * share), stop, counts))
         for w in range(workers) if w * share < addresses]
[p.start() for p in procs]
time.sleep(1)
del Refused[:]
del Split[:]
del Connects[:]
measure("flood", (honest(tries, tries), honest(3 * tries, tries)))
stop.set()
[p.join() for p in procs]
print("flood: %d addresses x %d wrong logins in flight: %d answered 503, %d 429, %d 401 (checked), %d other or none"
      % (addresses, each, counts[0], counts[1], counts[2], counts[3]), flush=True)
