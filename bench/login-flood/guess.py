# What bench/login-flood.sh runs for its guessers of passwords verified lately, from outside.
#
# Basic guesses: vigil's agent report was just posted (its login is verified lately). One address
# (127.0.30.1) fails 5 Basic logins of vigil, so that it waits after its failures; then it sends GUESSES
# Basic guesses of vigil's password with the agent's report to /collector/ over 64 keep-alive
# connections (a new one wherever the server closed one), the right password as the last. Prints the
# guesses a second, how they were answered, and how the right one was.
#
# A burst of form logins: admin logs in once through the form from 127.0.0.1; then, from a fresh
# address (127.0.31.1), 200 connections post BURST form logins of admin at once (no session, the
# server's own Origin, as a browser whose session is gone), the right password as the 150th; the same
# again from that address 4 s after it ended, and 8 s after that one ended. Prints how each burst was answered, and whether the right
# one logged in (302) and after how long.
#
# Usage: python3 guess.py PORT REPORT GUESSES BURST
import base64, collections, re, socket, sys, threading, time

import loopback

port, report = int(sys.argv[1]), open(sys.argv[2], "rb").read()
guesses, burst = int(sys.argv[3]), int(sys.argv[4])


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def report_request(auth):
    return ("POST /collector/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\nContent-Type: text/xml\r\n"
            "Content-Length: %d\r\n\r\n" % (auth, len(report))).encode() + report


class Connection:
    """A keep-alive connection from a source address; exchange() sends one request and reads its answer,
    opening a new connection where the server closed the last one."""

    def __init__(self, source):
        self.source, self.sock, self.rest = source, None, b""

    def exchange(self, request):
        for _ in range(2):
            if self.sock is None:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(self.source, 0))
                self.rest = b""
            try:
                self.sock.sendall(request)
                status, close = self.read()
            except OSError:
                status, close = 0, True
            if close:
                self.sock.close()
                self.sock = None
            if status:
                return status
        return 0

    def read(self):
        data = self.rest
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                return 0, True
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = re.search(rb"\r\nContent-Length: (\d+)", head, re.I)
        length = int(length.group(1)) if length else 0
        while len(body) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                return 0, True
            body += chunk
        self.rest = body[length:]
        status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
        return status, re.search(rb"\r\nConnection: close", head, re.I) is not None


def basic_guesses():
    source = "127.0.30.1"
    first = Connection(source)
    failed = [first.exchange(report_request(basic("vigil", "wrong-%d" % i))) for i in range(5)]
    answers, right, lock, taken = collections.Counter(), {}, threading.Lock(), [0]
    started = time.monotonic()

    def guesser():
        c = Connection(source)
        while True:
            with lock:
                n = taken[0]
                taken[0] += 1
            if n >= guesses:
                break
            last = n == guesses - 1
            status = c.exchange(report_request(basic("vigil", "vigil" if last else "guess-%d" % n)))
            with lock:
                answers[status] += 1
                if last:
                    right["status"], right["after"] = status, time.monotonic() - started

    threads = [threading.Thread(target=guesser) for _ in range(64)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    took = time.monotonic() - started
    print("basic guesses of vigil from a waiting address (its 5 failures answered %s): %d in %.1f s, %.0f a second;"
          " answered %s; the right one (last of %d) %d after %.2f s%s" % (
              " ".join(str(s) for s in failed), guesses, took, guesses / took,
              " ".join("%dx%d" % (n, s) for s, n in sorted(answers.items())), guesses, right.get("status", 0),
              right.get("after", float("nan")), " -- it got in" if right.get("status") == 200 else ""), flush=True)


def form(body, cookie=None, source="127.0.0.1"):
    extra = b"Cookie: vsessionid=" + cookie + b"\r\n" if cookie else b"Origin: http://127.0.0.1:%d\r\n" % port
    return loopback.ask(port, b"POST /v_security_check HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port + extra +
                        b"Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
                        % len(body) + body, source)


def admin_login():
    _, status, head = loopback.ask(port, b"GET /index.csp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    m = re.search(rb"Set-Cookie: vsessionid=([^;\r\n]+)", head)
    return form(b"v_username=admin&v_password=marigolds", m.group(1) if m else None)[1]


def form_burst(label, source):
    answers, right, lock, taken = collections.Counter(), {}, threading.Lock(), [0]
    started = time.monotonic()

    def poster():
        while True:
            with lock:
                n = taken[0]
                taken[0] += 1
            if n >= burst:
                break
            password = b"marigolds" if n == 149 else b"guess-%d" % n
            _, status, _ = form(b"v_username=admin&v_password=" + password, source=source)
            with lock:
                answers[status] += 1
                if n == 149:
                    right["status"], right["after"] = status, time.monotonic() - started

    threads = [threading.Thread(target=poster) for _ in range(200)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    print("%-12s %d form logins of admin from %s over 200 connections in %.1f s: answered %s; the right one (150th) %d"
          " after %.2f s%s" % (label, burst, source, time.monotonic() - started,
                               " ".join("%dx%d" % (n, s) for s, n in sorted(answers.items())), right.get("status", 0),
                               right.get("after", float("nan")), " -- it logged in" if right.get("status") == 302 else ""),
          flush=True)


basic_guesses()
print("admin's form login from 127.0.0.1: %d" % admin_login(), flush=True)
for label, pause in (("burst", 0), ("4 s later", 4), ("8 s later", 8)):
    time.sleep(pause)
    form_burst(label, "127.0.31.1")
