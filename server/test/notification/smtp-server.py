#!/usr/bin/python3
"""A scripted mail server for the SMTP client's tests, on aiosmtpd.

Listens on loopback on two free ports: one plain that offers STARTTLS, one with TLS from the start.
Both offer AUTH PLAIN and LOGIN (also before TLS, so that the test sees where the client sends it)
for the user "alert" with the password "secret". A recipient whose local part starts with "defer"
gets 450, one that starts with "reject" gets 550; a sender that starts with "refused" gets 550.
Every command the client sends and every message it delivers is recorded in DIR/record.jsonl
(one JSON object a line); each message's data also goes to DIR/<n>.eml. Every byte a client sends
on the n-th connection, as it arrived (after TLS, before any SMTP reading), goes to DIR/raw-<n>.bin.

Options: --mechanisms LIST offers only those; --long-ehlo sends a 1000-byte first EHLO line;
--no-ehlo answers EHLO with 502 (HELO still works);
--inject-starttls sends a forged reply behind "220" in the same write before the handshake.
Prints "ready <starttls-port> <tls-port>" when listening; stops on SIGTERM.
"""
import argparse
import asyncio
import json
import os
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.messages = 0
        self.connections = 0

    def write(self, record):
        with open(os.path.join(self.directory, "record.jsonl"), "a") as f:
            f.write(json.dumps(record, sort_keys=True, separators=(",", ":")) + "\n")


class Handler:
    def __init__(self, recorder):
        self.recorder = recorder

    async def handle_MAIL(self, server, session, envelope, address, options):
        if address.startswith("refused"):
            return "550 5.7.1 Sender refused"
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith("defer"):
            return "450 4.2.1 Mailbox busy, try later"
        if address.startswith("reject"):
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.recorder.messages += 1
        n = self.recorder.messages
        with open(os.path.join(self.recorder.directory, "%d.eml" % n), "wb") as f:
            f.write(envelope.original_content)
        self.recorder.write({"event": "message", "n": n, "port": server.port, "tls": server.secure(),
                             "user": server.user, "from": envelope.mail_from, "to": envelope.rcpt_tos})
        return "250 OK queued"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b"alert" and auth_data.password == b"secret"
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class ScriptedSMTP(SMTP):
    def __init__(self, handler, port, options, **kwargs):
        super().__init__(handler, **kwargs)
        self.port = port
        self.options = options
        self.user = None

    def connection_made(self, transport):
        # Called again on the STARTTLS upgrade: the connection keeps its number.
        if not hasattr(self, "raw"):
            self.event_handler.recorder.connections += 1
            self.raw = os.path.join(self.event_handler.recorder.directory,
                                    "raw-%d.bin" % self.event_handler.recorder.connections)
        super().connection_made(transport)

    def data_received(self, data):
        with open(self.raw, "ab") as f:
            f.write(data)
        super().data_received(data)

    def secure(self):
        return self.transport is not None and self.transport.get_extra_info("ssl_object") is not None

    async def smtp_EHLO(self, hostname):
        if self.options.no_ehlo:
            await self.push("502 5.5.1 Command not implemented")
            return
        if self.options.long_ehlo:
            await self.push("250-" + "x" * 1000)
        await super().smtp_EHLO(hostname)

    async def smtp_STARTTLS(self, arg):
        if self.options.inject_starttls and not arg and self.tls_context:
            # A forged reply in the same write as the 220: it must never count as the server's.
            self._push_injection = True
        await super().smtp_STARTTLS(arg)

    def _record(self, command, arg):
        self.event_handler.recorder.write({"event": "command", "port": self.port, "tls": self.secure(),
                                     "command": command, "arg": arg if command != "AUTH" else arg.split(" ")[0]})

    async def smtp_AUTH(self, arg):
        self._record("AUTH", arg or "")
        await super().smtp_AUTH(arg)
        if self.session.authenticated:
            self.user = self.session.auth_data.login.decode()

    async def smtp_MAIL(self, arg):
        self._record("MAIL", arg or "")
        await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self._record("RCPT", arg or "")
        await super().smtp_RCPT(arg)


def injecting_push(original):
    async def push(self, status):
        if getattr(self, "_push_injection", False) and status.startswith("220"):
            self._push_injection = False
            status = status + "\r\n535 5.7.8 Forged before the handshake"
        await original(self, status)
    return push


ScriptedSMTP.push = injecting_push(SMTP.push)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mechanisms", default="PLAIN,LOGIN")
    parser.add_argument("--long-ehlo", action="store_true")
    parser.add_argument("--no-ehlo", action="store_true")
    parser.add_argument("--inject-starttls", action="store_true")
    options = parser.parse_args()

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(options.cert, options.key)
    wanted = set(options.mechanisms.split(","))
    excluded = [m for m in ("PLAIN", "LOGIN") if m not in wanted]
    recorder = Recorder(options.dir)
    handler = Handler(recorder)
    loop = asyncio.get_running_loop()
    ports = {}

    def factory(kind, tls_context):
        def make():
            return ScriptedSMTP(handler, ports[kind], options, tls_context=tls_context, auth_require_tls=False,
                                authenticator=authenticator, auth_exclude_mechanism=excluded,
                                hostname="mail.test")
        return make

    plain = await loop.create_server(factory("starttls", context), "127.0.0.1", 0)
    ports["starttls"] = plain.sockets[0].getsockname()[1]
    implicit = await loop.create_server(factory("tls", None), "127.0.0.1", 0, ssl=context)
    ports["tls"] = implicit.sockets[0].getsockname()[1]
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    print("ready %d %d" % (ports["starttls"], ports["tls"]), flush=True)
    await stop
    plain.close()
    implicit.close()


asyncio.run(main())
