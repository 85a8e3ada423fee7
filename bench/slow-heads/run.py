# What bench/slow-heads.sh runs against a corvan: the latency of a static file and of a known agent's
# report, each asked one after the other on a new connection, while the server is idle and then while
# ADDRESSES loopback addresses hold CONNECTIONS connections each that send the start of a login's head
# and then one header line every 4 s, each connecting again as soon as the server closes it. Prints the
# tries, those answered 200, p50 and p95 of every try (a failed one counted with the time it took).
#
# Usage: python3 run.py PORT REPORT SECONDS ADDRESSES CONNECTIONS
import base64, multiprocessing, resource, selectors, socket, sys, threading, time

port, report, seconds = int(sys.argv[1]), open(sys.argv[2], "rb").read(), float(sys.argv[3])
addresses, connections = int(sys.argv[4]), int(sys.argv[5])
auth = "Basic " + base64.b64encode(b"vigil:vigil").decode()
head = b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1\r\n"


def ask(request):
    """One request on a new connection: (seconds, status or 0)."""
    start = time.monotonic()
    status = 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(request)
            answer = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
            status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        pass
    return time.monotonic() - start, status


def static():
    return ask(b"GET /assets/corvan.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")


def agent():
    return ask(("POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: %s\r\n"
                "Content-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % (auth, len(report))).encode() + report)


def measure(label):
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

    threads = [threading.Thread(target=run, args=a) for a in (("/assets/corvan.css", static), ("agent report", agent))]
    [t.start() for t in threads]
    [t.join() for t in threads]
    for name in ("/assets/corvan.css", "agent report"):
        times, ok = results[name]
        times.sort()
        pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000 if times else float("nan")
        print("%-8s %-20s %6d tries %6d ok  p50 %9.1f ms  p95 %9.1f ms" % (label, name, len(times), ok, pick(0.5), pick(0.95)),
              flush=True)


def flood(source, stop, counts):
    """CONNECTIONS slow heads from one source address until stop is set; counts: [connects, closed by the server]."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    line = {}

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((source, 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return False
        line[s] = 0
        sel.register(s, selectors.EVENT_WRITE, "connecting")
        with counts.get_lock():
            counts[0] += 1
        return True

    def drop(s):
        sel.unregister(s)
        del line[s]
        s.close()

    for _ in range(connections):
        open_one()
    next_line = time.monotonic() + 4
    while not stop.is_set():
        for key, events in sel.select(timeout=0.2):
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    drop(s)
                    open_one()
                    continue
                try:
                    s.send(head)
                except OSError:
                    pass
                sel.modify(s, selectors.EVENT_READ, "open")
                continue
            # The server answered (408) or closed: connect again.
            try:
                s.recv(65536)
            except OSError:
                pass
            drop(s)
            with counts.get_lock():
                counts[1] += 1
            open_one()
        if time.monotonic() >= next_line:
            next_line += 4
            for s in list(line):
                line[s] += 1
                try:
                    s.send(b"X-Line-%d: y\r\n" % line[s])
                except OSError:
                    pass
    for s in list(line):
        s.close()


if __name__ == "__main__":
    measure("idle")
    stop = multiprocessing.Event()
    counts = [multiprocessing.Array("q", 2) for _ in range(addresses)]
    floods = [multiprocessing.Process(target=flood, args=("127.0.0.%d" % (i + 2), stop, counts[i])) for i in range(addresses)]
    [p.start() for p in floods]
    time.sleep(5)  # the heads are all open, or the server has begun to close them
    before = sum(c[1] for c in counts)
    measure("heads")
    closed = sum(c[1] for c in counts) - before
    stop.set()
    [p.join() for p in floods]
    print("slow heads: %d addresses x %d connections, %d connects in all, %d closed by the server during the run"
          % (addresses, connections, sum(c[0] for c in counts), closed))
