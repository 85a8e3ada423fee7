# What bench/slow-heads.sh runs against a corvan: the latency of a static file and of a known agent's
# report, each asked one after the other on a new connection, and the administrator's form login, while
# the server is idle and then while loopback addresses (127.0.0.2 on) hold CONNECTIONS connections each,
# each connecting again as soon as the server closes it. The holders, one phase each:
#   heads      the start of a login's head, then one header line every 4 s
#   body       a whole login head announcing Content-Length: 100, then one body byte every 4 s
#   body-1m    the same announcing 1,000,000 bytes
#   kept       one answered GET of the style sheet, then idle: one more request every 10 s
#   unread     50 pipelined GETs of /js/pages/alerts.js with a 4 KB receive buffer, never read
#   mix        heads, bodies, kept and unread connections, a quarter each
#   gzip       a POST of the style sheet with a gzip body of some 300 bytes that inflates to 250,000,
#              announcing 64 bytes more than it sends, then silence
#   decoys     6 heads from each of ADDRESSES addresses (127.0.1.1 on), a header line every 3 s, connecting
#              again when closed; beside the usual tries, 4 honest agents each post a 200 KB report at
#              20 KB/s, again and again, and a browser asks for the style sheet every second on one kept
#              connection (how many of its requests found it closed)
#   queued     complete requests that wait for processors: from each of ADDRESSES addresses (127.0.1.1 on),
#              6 at once, again and again, Basic logins with a wrong password (they fill the password
#              checks) and the login page; how many of the crowd's were answered 503
#   spool, trickle, files, files-slow, gzip-form, gzip-report, refused-form
#              request bodies as bodies.py plans them, from ADDRESSES addresses (127.0.0.2 on)
# Prints, for each phase, the tries, those answered 200 (a login: 302), p50 and p95 of every try (a
# failed one counted with the time it took) and how the failed ones ended, and the connections the
# server closed meanwhile; for a gzip or body phase also the server's resident memory, descriptors and
# request-body files (SERVER_PID, WORK_DIR), idle and at their peak during the phase, and for a body
# phase the lines the error log (ERROR_LOG) gained meanwhile, by kind.
#
# Usage: python3 run.py PORT REPORT SECONDS CONNECTIONS PHASE...   (a phase: KIND:ADDRESSES, or
#        KIND:ADDRESSES:CONNECTIONS for a phase of its own number of connections per address)
import base64, gzip, multiprocessing, os, re, resource, selectors, socket, struct, sys, threading, time
import bodies

port, report, seconds = int(sys.argv[1]), open(sys.argv[2], "rb").read(), float(sys.argv[3])
connections, phases = int(sys.argv[4]), sys.argv[5:]
auth = "Basic " + base64.b64encode(b"vigil:vigil").decode()
Settle = 5  # seconds the holders have to open their connections before the honest client measures


def ask(request, timeout=30):
    """One request on a new connection: (seconds, status or 0, answer)."""
    start = time.monotonic()
    status, answer = 0, b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            while True:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
            status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        pass
    return time.monotonic() - start, status, answer


def static():
    spent, status, _ = ask(b"GET /assets/corvan.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    return spent, status == 200, status


def agent():
    spent, status, _ = ask(("POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: %s\r\n"
                            "Content-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % (auth, len(report))).encode() + report)
    return spent, status == 200, status


def login():
    """The administrator's form login as a browser makes it: the login page for its session, then the form."""
    start = time.monotonic()
    _, status, answer = ask(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port, 10)
    cookie = re.search(rb"Set-Cookie: (vsessionid=[^;\r\n]+)", answer)
    if not cookie:
        return time.monotonic() - start, False, status
    form = b"v_username=admin&v_password=marigolds"
    _, status, _ = ask(b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
                       b"Origin: http://127.0.0.1:%d\r\nCookie: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (port, port, cookie.group(1), len(form), form), 10)
    return time.monotonic() - start, status == 302, status


def measure(label):
    results = {}
    tries = (("/assets/corvan.css", static, 0.25), ("agent report", agent, 0.25), ("admin login", login, 1.0))

    def run(name, try_once, every):
        times, ok, failed = [], 0, {}
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            spent, good, status = try_once()
            times.append(spent)
            ok += good
            if not good:
                failed[status] = failed.get(status, 0) + 1
            time.sleep(max(0, every - spent))
        results[name] = (times, ok, failed)

    threads = [threading.Thread(target=run, args=a) for a in tries]
    [t.start() for t in threads]
    [t.join() for t in threads]
    for name, _, _ in tries:
        times, ok, failed = results[name]
        times.sort()
        pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000 if times else float("nan")
        # How the failed tries ended: the status answered, "none" for no answer (a reset or a time-out).
        how = ", ".join("%s x%d" % (status or "none", n) for status, n in sorted(failed.items()))
        print("%-11s %-20s %5d tries %5d ok  p50 %8.1f ms  p95 %8.1f ms%s" % (
            label, name, len(times), ok, pick(0.5), pick(0.95), "  failed: " + how if how else ""), flush=True)


def opening(kind):
    """What a holder of the kind sends once connected, and the receive buffer it asks for (0: the default)."""
    if kind == "heads":
        return b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0
    if kind in ("body", "body-1m"):
        return (b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: %d\r\n\r\n" % (100 if kind == "body" else 1000000)), 0
    if kind == "kept":
        return b"GET /assets/corvan.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0
    return b"GET /js/pages/alerts.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 50, 4096


def every(kind):
    """What a holder sends every so often to keep its connection, and how often (seconds)."""
    if kind == "heads":
        return lambda n: b"X-Line-%d: y\r\n" % n, 4
    if kind in ("body", "body-1m"):
        return lambda n: b"x", 4
    if kind == "kept":
        return lambda n: b"GET /assets/corvan.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10
    return None, 4  # unread: nothing more, only a look whether the server has closed it


def hold(source, kinds, stop, counts):
    """CONNECTIONS connections from one source address until stop is set, the kinds in turn; counts:
    [connects, closed by the server]."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    state = {}  # socket: [kind, lines sent]

    def open_one(kind):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((source, 0))
            _, buffer = opening(kind)
            if buffer:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        state[s] = [kind, None]  # lines sent: None until the connection has sent its opening
        sel.register(s, selectors.EVENT_WRITE, "connecting")
        with counts.get_lock():
            counts[0] += 1

    def drop(s, by_server):
        kind = state.pop(s)[0]
        sel.unregister(s)
        s.close()
        if by_server:
            with counts.get_lock():
                counts[1] += 1
        return kind

    def closed(s):
        """Whether the server has ended an unread connection: its TCP state is no longer established."""
        try:
            return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] != 1
        except OSError:
            return True

    for i in range(connections):
        open_one(kinds[i % len(kinds)])
    next_tick = time.monotonic() + 1
    ticks = 0
    while not stop.is_set():
        for key, events in sel.select(timeout=0.2):
            s = key.fileobj
            kind = state[s][0]
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    drop(s, False)
                    open_one(kind)
                    continue
                try:
                    s.send(opening(kind)[0])
                except OSError:
                    pass
                state[s][1] = 0
                # An unread connection is never read: whether it is still open is looked at each tick.
                if kind == "unread":
                    sel.unregister(s)
                    state[s][1] = -1
                    continue
                sel.modify(s, selectors.EVENT_READ, "open")
                continue
            # An answer (kept) or the server's close.
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data and kind == "kept":
                continue
            drop(s, True)
            open_one(kind)
        now = time.monotonic()
        if now >= next_tick:
            next_tick += 1
            ticks += 1
            for s, (kind, lines) in list(state.items()):
                if kind == "unread":
                    if lines == -1 and closed(s):
                        state.pop(s)
                        s.close()
                        with counts.get_lock():
                            counts[1] += 1
                        open_one(kind)
                    continue
                what, period = every(kind)
                if ticks % period or what is None or lines is None:
                    continue
                state[s][1] += 1
                try:
                    s.send(what(state[s][1]))
                except OSError:
                    pass
    for s in list(state):
        s.close()


def sources(count):
    """count holder addresses: 127.0.0.2 on, none ending in 0 or 255."""
    found, n = [], 0x7f000002
    while len(found) < count:
        if n & 0xff not in (0, 255):
            found.append(socket.inet_ntoa(struct.pack("!I", n)))
        n += 1
    return found


def gzip_request():
    body = gzip.compress(b"a" * 250000, 9)
    return (b"POST /assets/corvan.css HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % (len(body) + 64)) + body


def gzip_phase(addresses, per_address):
    """The honest client measured while swarm holds addresses x per_address connections sending
    gzip_request(), from a few processes; the server's resident memory, descriptors and body files beside
    idle."""
    peaks = bodies.Peaks(os.environ.get("SERVER_PID"), os.environ.get("WORK_DIR"))
    workers = min(8, addresses)
    held = sources(addresses)
    stop = multiprocessing.Event()
    counts = [multiprocessing.Array("q", 4) for _ in range(workers)]
    holders = [multiprocessing.Process(target=swarm, args=(held[w::workers], per_address, "gzip", stop, counts[w]))
               for w in range(workers)]
    [p.start() for p in holders]
    time.sleep(Settle)
    before = sum(c[1] for c in counts)
    measure("gzip:%d" % addresses)
    closed = sum(c[1] for c in counts) - before
    peaks.stop()
    stop.set()
    [p.join() for p in holders]
    print("%-11s %d address(es) x %d connections, %d connects in all, %d closed by the server while measured"
          % ("", addresses, per_address, sum(c[0] for c in counts), closed), flush=True)
    peaks.report("")
    time.sleep(2)


def spread(count):
    """count loopback source addresses from 127.0.1.1 on, none of 127.0.0.x (the honest client's and the
    holders')."""
    return ["127.0.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(count)]


def swarm(sources, per_source, mode, stop, counts):
    """per_source connections from each source until stop is set. mode "heads": a partial head, then a header
    line every 3 s, connecting again once the server closes it; "requests": complete requests, one after the
    other on new connections; "gzip": gzip_request() and then nothing, connecting again once the server
    closes it. counts: [connects, closed by the server, answered 503, answered otherwise]."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    state = {}  # socket: [source, lines sent or None before the opening, answer so far]
    sent = [0]
    request = gzip_request() if mode == "gzip" else None

    def opening():
        if request:
            return request
        if mode == "heads":
            return b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        sent[0] += 1
        if sent[0] % 2:
            return b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        wrong = base64.b64encode(b"vigil:wrong-%d" % sent[0])
        return b"GET /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Basic %s\r\n\r\n" % wrong

    def open_one(source):
        s = bodies.connect_from(source, port)
        if s is None:
            return
        state[s] = [source, None, b""]
        sel.register(s, selectors.EVENT_WRITE, "connecting")
        with counts.get_lock():
            counts[0] += 1

    def drop(s, slot):
        source = state.pop(s)[0]
        sel.unregister(s)
        s.close()
        if slot is not None:
            with counts.get_lock():
                counts[slot] += 1
        return source

    for source in sources:
        for _ in range(per_source):
            open_one(source)
    next_tick = time.monotonic() + 3
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    open_one(drop(s, None))
                    continue
                try:
                    s.send(opening())
                except OSError:
                    pass
                state[s][1] = 0
                sel.modify(s, selectors.EVENT_READ, "open")
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                state[s][2] += data
                continue
            answer = state[s][2]
            slot = 1 if mode != "requests" or not answer else 2 if answer.startswith(b"HTTP/1.1 503") else 3
            open_one(drop(s, slot))
        if mode == "heads" and time.monotonic() >= next_tick:
            next_tick += 3
            for s, entry in list(state.items()):
                if entry[1] is None:
                    continue
                entry[1] += 1
                try:
                    s.send(b"X-Line-%d: y\r\n" % entry[1])
                except OSError:
                    pass
    for s in list(state):
        s.close()


def upload_report(size, rate):
    """A known agent's report padded to size bytes with comments, posted at rate bytes a second on a new
    connection: (seconds, status or 0)."""
    pad = b"<!--" + b"p" * 1017 + b"-->\n"
    at = report.index(b"<server>")
    body = report[:at] + pad * max(0, (size - len(report)) // len(pad)) + report[at:]
    start = time.monotonic()
    status, answer = 0, b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(("POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: %s\r\n"
                       "Content-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % (auth, len(body))).encode())
            piece = rate // 20
            for at in range(0, len(body), piece):
                s.sendall(body[at:at + piece])
                time.sleep(0.05)
            while True:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
        status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        pass
    return time.monotonic() - start, status


def honest_uploads(results, stop, uploaders=4):
    """Uploaders posting 200 KB reports at 20 KB/s until stop is set; results: (seconds, status) of each."""
    def run():
        while not stop.is_set():
            results.append(upload_report(200 * 1024, 20 * 1024))
    threads = [threading.Thread(target=run) for _ in range(uploaders)]
    [t.start() for t in threads]
    return threads


def kept_browser(results, stop):
    """The style sheet every second on one kept connection, opened again when found closed; results:
    [requests, answered on the kept connection, found it closed]."""
    def run():
        s = None
        while not stop.is_set():
            results[0] += 1
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", port), timeout=30)
                s.sendall(b"GET /assets/corvan.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                head = b""
                while b"\r\n\r\n" not in head:
                    data = s.recv(65536)
                    if not data:
                        raise OSError("closed")
                    head += data
                length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                body = head.split(b"\r\n\r\n", 1)[1]
                while len(body) < length:
                    data = s.recv(65536)
                    if not data:
                        raise OSError("closed")
                    body += data
                results[1] += 1
            except (OSError, AttributeError):
                results[2] += 1
                if s is not None:
                    s.close()
                s = None
            time.sleep(1)
        if s is not None:
            s.close()
    thread = threading.Thread(target=run)
    thread.start()
    return thread


def crowd_phase(kind, addresses):
    """The decoys or queued phase: the swarm in 8 processes, the honest tries beside it."""
    sources = spread(addresses)
    stop = multiprocessing.Event()
    parts = [sources[i::8] for i in range(8)]
    counts = [multiprocessing.Array("q", 4) for _ in parts]
    mode = "heads" if kind == "decoys" else "requests"
    swarms = [multiprocessing.Process(target=swarm, args=(part, 6, mode, stop, counts[i])) for i, part in enumerate(parts)]
    [p.start() for p in swarms]
    time.sleep(Settle)
    honest_stop = threading.Event()
    uploads, kept, threads = [], [0, 0, 0], []
    if kind == "decoys":
        threads = honest_uploads(uploads, honest_stop) + [kept_browser(kept, honest_stop)]
    before = [sum(c[i] for c in counts) for i in range(4)]
    measure("%s:%s" % (kind, addresses))
    honest_stop.set()
    [t.join() for t in threads]
    after = [sum(c[i] for c in counts) for i in range(4)]
    stop.set()
    [p.join() for p in swarms]
    label = "%-11s" % ""
    print("%s %d address(es) x 6 %s, %d connects in all; while measured: %d closed by the server, %d answered 503, "
          "%d answered otherwise" % (label, addresses, "slow heads" if kind == "decoys" else "requests at once", after[0],
                                     after[1] - before[1], after[2] - before[2], after[3] - before[3]), flush=True)
    if kind == "decoys":
        print_honest(uploads, kept)
    time.sleep(2)


def print_honest(uploads, kept):
    """What honest_uploads and kept_browser met."""
    label = "%-11s" % ""
    failed = {}
    for _, status in uploads:
        if status != 200:
            failed[status] = failed.get(status, 0) + 1
    how = ", ".join("%s x%d" % (status or "none", n) for status, n in sorted(failed.items()))
    times = sorted(t for t, _ in uploads)
    print("%s honest 200 KB reports at 20 KB/s: %d sent, %d answered 200%s (%s s each)" % (
        label, len(uploads), len(uploads) - sum(failed.values()), ", failed: " + how if how else "",
        " ".join("%.1f" % t for t in times)), flush=True)
    print("%s kept-alive browser: %d requests, %d answered on its kept connection, %d found it closed" % (
        label, kept[0], kept[1], kept[2]), flush=True)


def log_kinds(since):
    """The error log's lines since the offset given, each kind once with its count (addresses and numbers
    left out), the most frequent first; the log's end now."""
    path = os.environ.get("ERROR_LOG")
    if not path:
        return 0
    with open(path, "rb") as log:
        log.seek(since)
        lines = log.read().decode("utf-8", "replace").splitlines()
        end = log.tell()
    kinds = {}
    for line in lines:
        line = re.sub(r"^[0-9-]+ [0-9:.]+ ", "", line)
        line = re.sub(r"^\[[^]]*\] ", "", line)
        line = re.sub(r"\[client [^]]*\] ", "", line)
        line = re.sub(r"[0-9]+", "N", line)
        kinds[line] = kinds.get(line, 0) + 1
    print("%-11s %7d lines in all" % ("", len(lines)), flush=True)
    for line, n in sorted(kinds.items(), key=lambda k: -k[1])[:6]:
        print("%-11s %7d x %s" % ("", n, line[:200]), flush=True)
    return end


def body_phase(kind, addresses, per_address):
    """The honest client measured, with 4 agents posting 200 KB reports at 20 KB/s and a kept-alive browser
    beside it (as in the decoys phase), while holders send bodies as bodies.py plans them: once the holders have
    sent their first bursts (spool: 1 GiB in files and 32 MB in buffers, at most 3 minutes), or 5 s after
    they began, 12 s for trickled bodies (the first second's 1,100 bytes are then out of the last 10 s).
    Prints what the holders met and the server's memory, descriptors and body files idle, at their peak,
    5 s after the holders stopped and once its body files and descriptors are back to idle (at most 2
    minutes); then the phase's error log lines by kind."""
    log = os.path.getsize(os.environ["ERROR_LOG"]) if os.environ.get("ERROR_LOG") else 0
    peaks = bodies.Peaks(os.environ.get("SERVER_PID"), os.environ.get("WORK_DIR"))
    began = time.monotonic()
    processes, counts, stop = bodies.holders(port, kind, addresses, per_address, sources)
    deadline = began + 180
    while not bodies.ready(counts) and time.monotonic() < deadline:
        time.sleep(0.2)
    sent = time.monotonic() - began
    time.sleep(12 if kind == "trickle" else Settle)
    honest_stop = threading.Event()
    uploads, kept = [], [0, 0, 0]
    threads = honest_uploads(uploads, honest_stop) + [kept_browser(kept, honest_stop)]
    before = [bodies.total(counts, i) for i in range(4)]
    measure("%s:%d" % (kind, addresses))
    after = [bodies.total(counts, i) for i in range(4)]
    honest_stop.set()
    [t.join() for t in threads]
    peaks.stop()
    stop.set()
    [p.join() for p in processes]
    label = "%-11s" % ""
    print("%s %d address(es) x %s, first bursts %s in %.1f s; %d connects in all, at most %d open at once; while "
          "measured: %d closed by the server unanswered, %d answered 503, %d answered otherwise" % (
              label, addresses, "%d connections" % per_address if per_address else "the plan's connections",
              "sent" if bodies.ready(counts) else "NOT all sent", sent, after[bodies.Connects],
              bodies.total(counts, bodies.MostOpen), after[bodies.Closed] - before[bodies.Closed],
              after[bodies.Refused] - before[bodies.Refused], after[bodies.Answered] - before[bodies.Answered]),
          flush=True)
    print_honest(uploads, kept)
    peaks.report("")
    stopped = time.monotonic()
    time.sleep(5)
    print("%s 5 s after:      %s" % (label, bodies.Peaks.text(peaks.now())), flush=True)
    # The next phase begins once the server has let go of what this one made it hold (at most 2 minutes).
    while time.monotonic() < stopped + 120:
        now = peaks.now()
        if now[2] == 0 and now[1] <= peaks.idle[1] + 8:
            break
        time.sleep(0.5)
    if time.monotonic() - stopped > 5.5:
        print("%s %.0f s after:     %s" % (label, time.monotonic() - stopped, bodies.Peaks.text(peaks.now())),
              flush=True)
    print("%s error log lines of the phase, by kind:" % label, flush=True)
    log_kinds(log)


if __name__ == "__main__":
    measure("idle")
    for phase in phases:
        kind, addresses = phase.split(":")[:2]
        if kind in bodies.Kinds:
            parts = phase.split(":")
            own = int(parts[2]) if len(parts) > 2 else bodies.Connections[kind]
            body_phase(kind, int(addresses), own)
            continue
        if kind == "gzip":
            parts = phase.split(":")
            gzip_phase(int(addresses), int(parts[2]) if len(parts) > 2 else connections)
            continue
        if kind in ("decoys", "queued"):
            crowd_phase(kind, int(addresses))
            continue
        kinds = ["heads", "body", "kept", "unread"] if kind == "mix" else [kind]
        stop = multiprocessing.Event()
        counts = [multiprocessing.Array("q", 2) for _ in range(int(addresses))]
        holders = [multiprocessing.Process(target=hold, args=("127.0.0.%d" % (i + 2), kinds, stop, counts[i]))
                   for i in range(int(addresses))]
        [p.start() for p in holders]
        time.sleep(Settle)  # the connections are all open, or the server has begun to close them
        before = sum(c[1] for c in counts)
        measure("%s:%s" % (kind, addresses))
        closed = sum(c[1] for c in counts) - before
        stop.set()
        [p.join() for p in holders]
        print("%-11s %d address(es) x %d connections, %d connects in all, %d closed by the server while measured"
              % ("", int(addresses), connections, sum(c[0] for c in counts), closed), flush=True)
        time.sleep(2)  # the server closes what the holders left
