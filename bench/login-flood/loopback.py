# Shared by the login-flood clients: one request on a connection of its own from a loopback address, and
# a quantile of times in milliseconds.
import socket, time


def ask(port, request, source="127.0.0.1", whole=False, connects=None):
    """One request on a new connection: (seconds, status or 0, the answer's head, or with whole all of it).
    With connects, the seconds until the connection was accepted are added to that list."""
    start = time.monotonic()
    status, head = 0, b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as s:
            if connects is not None:
                connects.append(time.monotonic() - start)
            s.sendall(request)
            answer = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
            head = answer if whole else answer.split(b"\r\n\r\n", 1)[0]
            status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        pass
    return time.monotonic() - start, status, head


def pick(times, q):
    times = sorted(times)
    return times[min(len(times) - 1, int(q * len(times)))] * 1000 if times else float("nan")


# The server's own texts of a refusal that an honest client may meet.
REFUSALS = (b"Too many logins at once", b"Too many failed logins", b"Too many requests waiting for a processor",
            b"Cannot create a new session", b"Cannot authenticate", b"Too many connections")


def reason(answer):
    """The server's text of a refusal in an answer, or its status line."""
    for text in REFUSALS:
        if text in answer:
            return text.decode()
    return answer.split(b"\r\n", 1)[0].decode("latin-1")
