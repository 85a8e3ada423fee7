"""A small XMPP client for the tests: logs in to the test server over STARTTLS with SASL PLAIN, sends its
presence (so that the server hands over stored offline messages), optionally joins a room, and prints
one line per message it receives: "MESSAGE <type> <from> <body as JSON>". It prints "READY" once it is
logged in (and in the room) and ends after the given number of seconds.

usage: xmpp-peer.py PORT CA_FILE JID PASSWORD SECONDS [ROOM_JID]
"""
import base64
import json
import re
import socket
import ssl
import sys
import time
import xml.etree.ElementTree as ElementTree

port, ca, jid, password, seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
room = sys.argv[6] if len(sys.argv) > 6 else None
user, domain = jid.split("@")
STREAM = ("<?xml version='1.0'?><stream:stream to='%s' xmlns='jabber:client' "
          "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>" % domain)


class Peer:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        self.data = ""

    def send(self, text):
        self.sock.sendall(text.encode())

    def until(self, pattern):
        """Reads until pattern matches the data read so far; the match, and the data is cut after it."""
        while True:
            found = re.search(pattern, self.data, re.S)
            if found:
                self.data = self.data[found.end():]
                return found
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("server closed the stream; read: " + self.data)
            self.data += chunk.decode()


peer = Peer()
peer.send(STREAM)
peer.until(r"</stream:features>")
peer.send("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
peer.until(r"<proceed[^>]*/>")
context = ssl.create_default_context(cafile=ca)
peer.sock = context.wrap_socket(peer.sock, server_hostname="localhost")
peer.send(STREAM)
peer.until(r"</stream:features>")
token = base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode()
peer.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%s</auth>" % token)
peer.until(r"<success[^>]*/>|<success.*?</success>")
peer.send(STREAM)
peer.until(r"</stream:features>")
peer.send("<iq type='set' id='b'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>")
peer.until(r"</iq>")
peer.send("<presence/>")
if room:
    peer.send("<presence to='%s/watcher'><x xmlns='http://jabber.org/protocol/muc'/></presence>" % room)
    # The room answers the join with our own presence, marked with status 110.
    peer.until(r"<status code=['\"]110['\"]/>.*?</presence>")
print("READY", flush=True)

end = time.time() + seconds
while time.time() < end:
    for found in re.finditer(r"<message\b.*?</message>", peer.data, re.S):
        try:
            stanza = ElementTree.fromstring(found.group(0))
        except ElementTree.ParseError:
            continue
        body = stanza.find("{jabber:client}body")
        if body is None:
            body = stanza.find("body")
        if body is not None:
            print("MESSAGE %s %s %s" % (stanza.get("type", "normal"), stanza.get("from"), json.dumps(body.text)),
                  flush=True)
    peer.data = re.sub(r"^.*</message>", "", peer.data, flags=re.S)
    peer.sock.settimeout(max(0.05, end - time.time()))
    try:
        chunk = peer.sock.recv(65536)
    except (socket.timeout, TimeoutError):
        break
    if not chunk:
        break
    peer.data += chunk.decode()
peer.send("</stream:stream>")
