# Posts every agent report of a folder (report-N.xml, made by agent-reports) once to a corvan's collector,
# on keep-alive connections from 16 threads, as the agent "vigil" with its shipped password. A 503 (the
# write-behind is full) is retried a second later, as an agent comes back; any other refusal ends the
# script with a message once every thread is done.
#
# Usage: python3 post-all.py FOLDER COUNT PORT NAME   (NAME: the bench's, for the message)
import base64, http.client, sys, threading, time

folder, count, port, name = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
auth = "Basic " + base64.b64encode(b"vigil:vigil").decode()
failed = []


def post(first):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    for n in range(first, count, 16):
        body = open("%s/report-%d.xml" % (folder, n), "rb").read()
        for attempt in range(60):
            c.request("POST", "/collector/", body, {"Content-Type": "text/xml", "Authorization": auth})
            r = c.getresponse()
            r.read()
            if r.status != 503:
                break
            c.close()
            time.sleep(1)
        if r.status != 200:
            failed.append(r.status)


threads = [threading.Thread(target=post, args=(i,)) for i in range(16)]
[t.start() for t in threads]
[t.join() for t in threads]
if failed:
    sys.exit("%s: %d reports refused, first with %d" % (name, len(failed), failed[0]))
