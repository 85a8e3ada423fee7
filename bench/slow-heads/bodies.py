# Request bodies that clients make the server hold while they come, for bench/slow-heads.sh's body phases
# (run.py measures the honest client beside them). Each phase is a plan: groups of connections, each
# connection a head and a body sent in a burst at once, then a trickle of a few bytes every so often,
# from loopback addresses; a group begins once the group before has sent its bursts. A connection the
# server closes (or answers) is opened again and sent again from the start, as an attacker would (a
# trickled body only when the server had held it 2 s or more).
#   spool        from one address: 21 bodies announcing 51,200,000 bytes, each sent up to a 21st of 1 GiB
#                less 512 bytes; then 128 announcing 256,000 bytes with all but 20 sent; then a byte every 15 s
#                on each
#   trickle      bodies announcing 100,000 bytes, 1,100 sent in 4 pieces over 0.6 s after the head, then a
#                byte every 500 ms
#   files        bodies announcing 50,000,000 bytes, none sent
#   files-slow   the same, 1,280 bytes every second (1.25 KB/s)
#   gzip-form    a login form of 49.8 KB gzip that inflates to 51,200,000 bytes (x=aaa...), sent whole;
#                again as soon as it is answered
#   gzip-report  a report of 49.9 KB gzip that inflates to 51,200,000 bytes of 0xFF, posted to
#                /collector/ with the agent's login, sent whole; again as soon as it is answered
#   refused-form a login form of 1,105 bytes gzip that inflates past the 1 MiB form bound (x=aaa...,
#                1,100,002 bytes), sent whole; again as soon as it is answered (413): what the refusals
#                write in the error log
#   gzip-multipart      a multipart/form-data body of some 50 KB gzip that inflates to 51,199,000 bytes of
#                empty named parts (1,089,340 of 47 bytes), posted to /collector/ with the agent's login,
#                sent whole; again as soon as it is answered
#   gzip-multipart-xml  the same body sent as text/xml
import base64, gzip, multiprocessing, os, resource, selectors, socket, threading, time

Kinds = ("spool", "trickle", "files", "files-slow", "gzip-form", "gzip-report", "refused-form")
Kinds += ("gzip-multipart", "gzip-multipart-xml")
# Connections from each address when the phase names none (0: the plan's own).
Connections = {"spool": 0, "trickle": 256, "files": 256, "files-slow": 256, "gzip-form": 2, "gzip-report": 6,
               "refused-form": 8}
Connections.update({"gzip-multipart": 1, "gzip-multipart-xml": 1})
Spool = (1 << 30) - 512


def form_head(length, extra=b""):
    return (b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"%sContent-Length: %d\r\n\r\n" % (extra, length))


class Group:
    """Connections alike from each address: count of them, the head (or the whole request when answered),
    the burst of body bytes sent with it, then pieces by stages of (pieces, bytes each, seconds to the
    next; the first piece is only a wait), the last stage repeated until the body is whole; answered: the answer is awaited (a whole request); retry: a
    connection the server closed within 2 s of its connect is opened again too (else only one it held
    longer, so that the holders settle at what the server takes)."""

    def __init__(self, count, head, burst=0, stages=(), answered=False, retry=True):
        self.count, self.head, self.burst, self.stages = count, head, burst, list(stages)
        self.answered, self.retry = answered, retry
        self.length = 0 if answered else int(head.split(b"Content-Length: ")[1].split(b"\r")[0])

    def piece(self, step):
        """The bytes of the step-th piece after the burst and the seconds to the next."""
        for pieces, size, every in self.stages:
            if step < pieces:
                return size, every
            step -= pieces
        pieces, size, every = self.stages[-1]
        return size, every


def refused_form(per_address):
    """The refused-form phase's connections: small gzip forms refused 413 once inflated, one after another."""
    body = gzip.compress(b"x=" + b"a" * 1100000, 9)
    return [Group(per_address, form_head(len(body), b"Connection: close\r\nContent-Encoding: gzip\r\n") + body,
                  answered=True)]


def multipart_plan(kind, per_address):
    """gzip-multipart and gzip-multipart-xml: the agent's report as an attacker with its login sends it, a
    gzip body of empty named parts, each 47 bytes, that inflates to 51,199,000 bytes."""
    part = b"--B\r\nContent-Disposition:form-data;name=a\r\n\r\n\r\n"
    body = gzip.compress(part * (51199000 // len(part)) + b"--B--\r\n", 9)
    auth = base64.b64encode(b"vigil:vigil")
    kind_of = b"text/xml" if kind == "gzip-multipart-xml" else b"multipart/form-data; boundary=B"
    head = (b"POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\nContent-Type: %s\r\n"
            b"Connection: close\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % (auth, kind_of, len(body)))
    return [Group(per_address, head + body, answered=True)]


def plan(kind, per_address):
    """The groups of a phase's connections from one address, in order."""
    if kind == "refused-form":
        return refused_form(per_address)
    if kind.startswith("gzip-multipart"):
        return multipart_plan(kind, per_address)
    if kind == "spool":
        big = 21
        return [Group(big, form_head(51200000), Spool // big, [(1, 1, 15)]),
                Group(128, form_head(256000), 256000 - 20, [(1, 1, 15)])]
    if kind == "trickle":
        # The first second's bytes come after the head, so that they count as the body moving.
        return [Group(per_address, form_head(100000), 0, [(1, 0, 0.1), (4, 275, 0.15), (1, 1, 0.5)], retry=False)]
    if kind == "files":
        return [Group(per_address, form_head(50000000))]
    if kind == "files-slow":
        return [Group(per_address, form_head(50000000), 0, [(1, 1280, 1)])]
    if kind == "gzip-form":
        body = gzip.compress(b"x=" + b"a" * (51200000 - 2), 9)
        return [Group(per_address, form_head(len(body), b"Connection: close\r\nContent-Encoding: gzip\r\n") + body,
                      answered=True)]
    body = gzip.compress(b"\xff" * 51200000, 9)
    auth = base64.b64encode(b"vigil:vigil")
    head = (b"POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\nContent-Type: text/xml\r\n"
            b"Connection: close\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % (auth, len(body)))
    return [Group(per_address, head + body, answered=True)]


def connect_from(source, port):
    """A non-blocking socket from the source address, connecting to the server; None when it cannot."""
    s = socket.socket()
    s.setblocking(False)
    try:
        s.bind((source, 0))
        s.connect_ex(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    return s


# Slots of a holder process's counts: connects, closed by the server without an answer, answered 503,
# answered otherwise, open now, most open at once, every group begun and each of its first connections
# either sent its burst or was closed (1).
Connects, Closed, Refused, Answered, Open, MostOpen, Ready = range(7)


def hold(port, sources, kind, per_address, stop, counts):
    """The plan's connections from each source until stop is set."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    groups = plan(kind, per_address)
    sel = selectors.DefaultSelector()
    filler = b"x" * (1 << 18)
    # socket: [source, group, bytes of head and burst sent, next piece's time, body bytes sent, answer,
    # first of its group, pieces sent, connected at]
    state = {}
    settled = [0] * len(groups)  # first connections of each group that sent their burst or were closed
    reopen = []  # (when, source, group): connections the server closed, opened again a moment later

    def count(slot, n=1):
        with counts.get_lock():
            counts[slot] += n
            if slot == Open:
                counts[MostOpen] = max(counts[MostOpen], counts[Open])

    def open_one(source, group, first=False):
        s = connect_from(source, port)
        if s is None:
            reopen.append((time.monotonic() + 0.05, source, group))
            return
        state[s] = [source, group, 0, 0.0, 0, b"", first, 0, time.monotonic()]
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        count(Connects)
        count(Open)

    def settle(entry):
        if entry[6]:
            entry[6] = False
            settled[entry[1]] += 1

    def ended(s):
        """The server closed s: it is counted and, as its group says, opened again a moment later."""
        entry = state.pop(s)
        sel.unregister(s)
        s.close()
        settle(entry)
        answer = entry[5]
        count(Open, -1)
        count(Closed if not answer else Refused if answer.startswith(b"HTTP/1.1 503") else Answered)
        if groups[entry[1]].retry or time.monotonic() - entry[8] >= 2:
            reopen.append((time.monotonic() + 0.05, entry[0], entry[1]))

    def opening(group, sent):
        """What is left of the head and burst of a group's connection, as much as one send takes."""
        head, burst = group.head, group.burst
        if sent < len(head):
            return memoryview(head)[sent:]
        return memoryview(filler)[:min(len(filler), len(head) + burst - sent)]

    def start(group):
        for source in sources:
            for _ in range(groups[group].count):
                open_one(source, group, True)

    current = 0
    start(current)
    while not stop.is_set():
        for key, events in sel.select(timeout=0.05):
            s = key.fileobj
            if s not in state:
                continue
            entry = state[s]
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    ended(s)
                    continue
                entry[5] += data
                continue
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                ended(s)
                continue
            group = groups[entry[1]]
            try:
                entry[2] += s.send(opening(group, entry[2]))
            except BlockingIOError:
                continue
            except OSError:
                ended(s)
                continue
            if entry[2] >= len(group.head) + group.burst:
                entry[4] = group.burst
                entry[3] = time.monotonic() + (group.piece(0)[1] if group.stages else 0)
                sel.modify(s, selectors.EVENT_READ)
                settle(entry)
        # The next group once every first connection of this one has sent its burst or was closed.
        if settled[current] >= groups[current].count * len(sources):
            if current + 1 < len(groups):
                current += 1
                start(current)
            else:
                counts[Ready] = 1
        now = time.monotonic()
        while reopen and reopen[0][0] <= now and not stop.is_set():
            _, source, again = reopen.pop(0)
            open_one(source, again)
        for s, entry in list(state.items()):
            group = groups[entry[1]]
            if not group.stages or entry[2] < len(group.head) + group.burst or now < entry[3] or entry[4] >= group.length:
                continue
            entry[7] += 1
            size, every = group.piece(entry[7])
            entry[3] = now + every
            if size:
                try:
                    entry[4] += s.send(filler[:min(size, group.length - entry[4])])
                except OSError:
                    pass
    for s in list(state):
        s.close()


class Peaks:
    """The server's resident memory, its open descriptors and the temporary files of request bodies in
    its work directory (their count and the bytes they take on disk), sampled every 0.2 s until stopped:
    idle (at the start), at their peaks, and now."""

    def __init__(self, pid, work):
        self.pid, self.work = pid, work
        self.idle = self.now()
        self.peak = list(self.idle)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()

    def now(self):
        """(resident KiB, descriptors, temporary files, their bytes on disk), 0 for what cannot be read."""
        resident = descriptors = files = used = 0
        try:
            with open("/proc/%s/status" % self.pid) as status:
                resident = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
            descriptors = len(os.listdir("/proc/%s/fd" % self.pid))
        except (OSError, StopIteration, TypeError):
            pass
        try:
            for entry in os.scandir(self.work):
                if "-postdata-" in entry.name:
                    try:
                        used += entry.stat().st_blocks * 512
                        files += 1
                    except OSError:
                        pass  # removed meanwhile
        except (OSError, TypeError):
            pass
        return resident, descriptors, files, used

    def sample(self):
        while not self.done.wait(0.2):
            self.peak = [max(a, b) for a, b in zip(self.peak, self.now())]

    def stop(self):
        self.done.set()
        self.thread.join()

    @staticmethod
    def text(figures):
        resident, descriptors, files, used = figures
        return "resident %.1f MB, %d descriptors, %d body files of %.1f MB" % (resident / 1024, descriptors, files,
                                                                                used / 1048576)

    def report(self, label):
        print("%-11s server idle:     %s" % (label, self.text(self.idle)), flush=True)
        print("%-11s server at peak:  %s (each at its own peak)" % (label, self.text(self.peak)), flush=True)


def holders(port, kind, addresses, per_address, first):
    """Start the holder processes of a phase (at most 16, the addresses dealt among them): (processes,
    their counts, the stop event). first: the addresses' source address maker."""
    sources = first(addresses)
    workers = min(16, addresses)
    stop = multiprocessing.Event()
    counts = [multiprocessing.Array("q", 7) for _ in range(workers)]
    processes = [multiprocessing.Process(target=hold, args=(port, sources[w::workers], kind, per_address, stop, counts[w]))
                 for w in range(workers)]
    [p.start() for p in processes]
    return processes, counts, stop


def total(counts, slot):
    return sum(c[slot] for c in counts)


def ready(counts):
    return all(c[Ready] for c in counts)
