# Drives corvan for bench/reload.sh: for each home given, starts the server, stores through the
# administrations the largest alert rule and role that one request may carry (every list of a row or a
# grant holding VALUES ids: 100, the bound, or 1 for the small twin, over the same number of rows), then
# times, each RUNS times and as the median in milliseconds:
#   - a rule reload (updateactive of the rule, answered after the rule manager re-read every rule),
#   - a role reload (updateactive of another role, answered after the access manager re-read them all),
#   - a viewer's /status/hosts/list alone, and again while another client reloads the roles without a
#     pause,
#   - a start: from the program's launch until it answers a request (the server stopped and started
#     again STARTS times).
# Prints one row per home and the ratios of the first home (the large one) to the second; asserts nothing.
#
# Usage: python3 measure.py CORVAN RUNS STARTS NAME:HOME:PORT:VALUES ...
import http.client, re, statistics, subprocess, sys, threading, time, urllib.parse

corvan, runs, starts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
homes = [a.split(":") for a in sys.argv[4:]]
# What the seed SQL of reload.sh stored: hosts, host groups, service and service-group names, the viewer.
HOST, GROUP, SERVICE, SERVICEGROUP, VIEWER = 5000001, 5100001, 5200001, 5300001, 1001
STATES = [0, 1, 2, 3, 4]
KINDS = [1 << k for k in range(0, 22)]
# One request carries at most 10000 parameters (the connector's limit): the rows and grants that fill it.
LIMIT = 9900


class Client:
    """A form login of the interface, its session cookie and CSRF token, a new connection per request."""

    def __init__(self, port, user, password="marigolds"):
        self.port, self.cookie, self.token = port, "", ""
        self.request("GET", "/index.csp")
        self.request("POST", "/v_security_check", {"v_username": user, "v_password": password})
        self.token = self.request("GET", "/test/token.csp")[1].strip()
        if not self.token:
            sys.exit("reload: no login of %s" % user)

    def request(self, method, path, fields=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"Cookie": self.cookie} if self.cookie else {}
        body = None
        if fields is not None:
            body = urllib.parse.urlencode(fields, doseq=True)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            if self.token:
                headers["CSRFToken"] = self.token
        c.request(method, path, body, headers)
        r = c.getresponse()
        text = r.read().decode("utf-8", "replace")
        for value in r.headers.get_all("Set-Cookie") or []:
            m = re.match(r"(vsessionid=[^;]*)", value)
            if m:
                self.cookie = m.group(1)
        c.close()
        return r.status, text

    def timed(self, method, path, fields=None):
        t = time.perf_counter()
        status, text = self.request(method, path, fields)
        if status != 200:
            sys.exit("reload: %s %s answered %d: %s" % (method, path, status, text[:300]))
        return (time.perf_counter() - t) * 1000, text


def ms(times):
    return statistics.median(times)


def start(home, port):
    t = time.perf_counter()
    p = subprocess.Popen([corvan, "-r", home, "-i"], stdout=open(home + "/output", "a"), stderr=subprocess.STDOUT)
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/index.csp")
            c.getresponse().read()
            c.close()
            return p, (time.perf_counter() - t) * 1000
        except OSError:
            if p.poll() is not None:
                sys.exit("reload: corvan on %s ended with %d" % (home, p.returncode))
            time.sleep(0.005)


def stop(p):
    p.terminate()
    p.wait()


def store(admin, values):
    """The largest rule and role at this many values a list; the ids of the rule and of a small role."""
    rows = LIMIT // (6 * 100)
    rule = {"description": "largest", "operator": "0", "rulerowscount": rows, "actionrowscount": 1, "action0": 1,
            "targets0": "ops@example.org"}
    for i in range(rows):
        rule["hosts%d" % i] = [HOST + v for v in range(values)]
        rule["hostgroups%d" % i] = [GROUP + v for v in range(values)]
        rule["services%d" % i] = [SERVICE + v for v in range(values)]
        rule["servicegroups%d" % i] = [SERVICEGROUP + v for v in range(values)]
        rule["states%d" % i] = [STATES[v % len(STATES)] for v in range(values)]
        rule["events%d" % i] = [KINDS[v % len(KINDS)] for v in range(values)]
    created, text = admin.timed("POST", "/admin/alerts/create", rule)
    rule_id = re.search(r'"id":(\d+)', text).group(1)
    grants = LIMIT // (2 * 100 + 3)
    role = {"name": "largest", "admin": "0", "active": "1", "rolerowscount": grants, "userid": VIEWER}
    for i in range(grants):
        role["hosts%d" % i] = [HOST + v for v in range(values)]
        role["hostgroups%d" % i] = [GROUP + v for v in range(values)]
        role["permission%d" % i] = [1, 2, 4]
    admin.timed("POST", "/admin/roles/create", role)
    _, text = admin.timed("POST", "/admin/roles/create", {"name": "flip", "admin": "0", "active": "1"})
    return rule_id, re.search(r'"id":(\d+)', text).group(1), rows, grants, created


def measure(name, home, port, values):
    port, values = int(port), int(values)
    p, _ = start(home, port)
    admin = Client(port, "admin")
    rule, flip, rows, grants, created = store(admin, values)
    f = {"created": created}
    f["rule"] = ms([admin.timed("POST", "/admin/alerts/updateactive", {"id": rule, "active": "1"})[0] for _ in range(runs)])
    f["role"] = ms([admin.timed("POST", "/admin/roles/updateactive", {"id": flip, "active": str(n % 2)})[0]
                    for n in range(runs)])
    viewer = Client(port, "viewer")
    f["list"] = ms([viewer.timed("GET", "/status/hosts/list")[0] for _ in range(runs)])
    done = threading.Event()
    reloads = []

    def reload():
        other = Client(port, "admin")
        n = 0
        while not done.is_set():
            reloads.append(other.timed("POST", "/admin/roles/updateactive", {"id": flip, "active": str(n % 2)})[0])
            n += 1

    thread = threading.Thread(target=reload)
    thread.start()
    while not reloads:  # the reloads under way before the first viewer request
        time.sleep(0.001)
    f["busy"] = ms([viewer.timed("GET", "/status/hosts/list")[0] for _ in range(runs)])
    done.set()
    thread.join()
    f["reloads"] = len(reloads)
    stop(p)
    times = []
    for _ in range(starts):
        p, t = start(home, port)
        times.append(t)
        stop(p)
    f["start"] = ms(times)
    f["label"] = "%s: %d rule rows, %d grants, %d a list" % (name, rows, grants, values)
    return f


figures = [measure(*h) for h in homes]
print("%-44s %9s %9s %9s %9s %9s %9s" % ("(median ms)", "create", "rule rl.", "role rl.", "start", "list", "list+rl."))
for f in figures:
    print("%-44s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f" % (f["label"], f["created"], f["rule"], f["role"], f["start"], f["list"],
                                                         f["busy"]))
if len(figures) >= 2:
    a, b = figures[0], figures[1]
    print("largest / one a list: rule reload %.2fx, role reload %.2fx, start %.2fx (within 3x)" %
          (a["rule"] / b["rule"], a["role"] / b["role"], a["start"] / b["start"]))
for f in figures:
    print("%s: viewer's host list during role reloads / alone: %.2fx (within 2x; %d reloads meanwhile)" %
          (f["label"].split(":")[0], f["busy"] / f["list"], f["reloads"]))
