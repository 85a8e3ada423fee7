# Shared by the login-flood clients: one request on a connection of its own from a loopback address, and
# a quantile of times in milliseconds.
import socket, time


def ask(port, request, source="127.0.0.1"):
    """One request on a new connection: (seconds, status or 0, the answer's head)."""
    start = time.monotonic()
    status, head = 0, b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0)) as s:
            s.sendall(request)
            answer = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
            head = answer.split(b"\r\n\r\n", 1)[0]
            status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        pass
    return time.monotonic() - start, status, head


def pick(times, q):
    times = sorted(times)
    return times[min(len(times) - 1, int(q * len(times)))] * 1000 if times else float("nan")
