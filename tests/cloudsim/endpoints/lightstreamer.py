"""The push channel's peer: the Lightstreamer name service and a streaming server speaking the text
protocol of create_session.txt, bind_session.txt and control.txt.

Paths: GET /lns/streaming/servername (the name service; answers the state "ls_servers", a list of
server base URLs) and POST /ls/lightstreamer/{create_session,bind_session,control}.txt (one
streaming server under the base .../ls/). A create answers "OK", the header lines (SessionId,
KeepaliveMillis from the state "ls_keepalive_ms", default 5000) and an empty line, then keeps the
stream open; a bind of a known session does the same for that session, an unknown one gets
"SYNC ERROR". A control "add" of a known session answers the state "ls_control" (default "OK")
and counts a subscription. Only the newest stream is fed: a new create or bind ends the older one.

Control commands: "ls_push" {"lines": [...]} feeds the current stream (a "LOOP" or "END" line
closes it afterwards, as the server does), "ls_drop" drops its connection, "ls_wait"
{"subscriptions": n, "streams": n, "timeout_ms"} waits for that many, and "ls_info" tells what
happened (sessions created, binds, subscriptions with their parameters). While a stream is idle a
"PROBE" line goes out every keep-alive period unless the state "ls_probe" is false.
"""

import queue
import threading
import time
import urllib.parse

from endpoints import command, endpoint


class Peer:
    def __init__(self):
        self.lock = threading.Condition()
        self.sessions = []       # ids, in creation order
        self.binds = []          # session ids of the binds
        self.creates = []        # form fields of the creates
        self.subscriptions = []  # form fields of the accepted control requests
        self.streams = 0         # streams opened (creates and binds)
        self.current = None      # the queue of the stream being fed


def peer(sim):
    with sim.lock:
        if not hasattr(sim, "ls_peer"):
            sim.ls_peer = Peer()
        return sim.ls_peer


def form(request):
    return dict(urllib.parse.parse_qsl(request.body.decode("utf-8", errors="replace"), keep_blank_values=True))


def open_stream(sim, session_id):
    p = peer(sim)
    keepalive = int(sim.state.get("ls_keepalive_ms") or 5000)
    probes = sim.state.get("ls_probe", True) is not False
    feed = queue.Queue()
    with p.lock:
        if p.current is not None:
            p.current.put(("close",))
        p.current = feed
        p.streams += 1
        p.lock.notify_all()

    def stream():
        yield ("OK\r\nSessionId:%s\r\nControlAddress:127.0.0.1\r\nKeepaliveMillis:%d\r\nMaxBandwidth:0.0\r\n\r\n"
               % (session_id, keepalive)).encode("utf-8")
        while True:
            try:
                item = feed.get(timeout=keepalive / 1000.0)
            except queue.Empty:
                if probes:
                    yield b"PROBE\r\n"
                continue
            if item[0] == "line":
                yield (item[1] + "\r\n").encode("utf-8")
                if item[1].startswith("LOOP") or item[1].startswith("END"):
                    break
            elif item[0] == "drop":
                yield None
                return
            else:
                break
        with p.lock:
            if p.current is feed:
                p.current = None

    return {"status": 200, "stream": stream}


@endpoint("/lns/streaming/servername", method="GET")
def server_names(request, sim):
    return {"status": 200, "json": sim.state.get("ls_servers") or []}


@endpoint("/ls/lightstreamer/create_session.txt", method="POST")
def create_session(request, sim):
    p = peer(sim)
    with p.lock:
        session_id = "S%d-%d" % (len(p.sessions) + 1, int(time.time() * 1000) % 100000)
        p.sessions.append(session_id)
        p.creates.append(form(request))
    return open_stream(sim, session_id)


@endpoint("/ls/lightstreamer/bind_session.txt", method="POST")
def bind_session(request, sim):
    p = peer(sim)
    session_id = form(request).get("LS_session", "")
    with p.lock:
        p.binds.append(session_id)
        known = session_id in p.sessions
    if not known:
        return {"status": 200, "body": "SYNC ERROR\r\n"}
    return open_stream(sim, session_id)


@endpoint("/ls/lightstreamer/control.txt", method="POST")
def control(request, sim):
    p = peer(sim)
    fields = form(request)
    with p.lock:
        if fields.get("LS_session") not in p.sessions:
            return {"status": 200, "body": "SYNC ERROR\r\n"}
        answer = sim.state.get("ls_control") or "OK\r\n"
        if answer.startswith("OK"):
            p.subscriptions.append(fields)
            p.lock.notify_all()
    return {"status": 200, "body": answer}


@command("ls_push")
def push(cmd, sim):
    p = peer(sim)
    with p.lock:
        if p.current is None:
            return {"ok": False, "error": "no open stream"}
        for line in cmd.get("lines", []):
            p.current.put(("line", line))
    return {"ok": True}


@command("ls_drop")
def drop(cmd, sim):
    p = peer(sim)
    with p.lock:
        if p.current is None:
            return {"ok": False, "error": "no open stream"}
        p.current.put(("drop",))
        p.current = None
    return {"ok": True}


@command("ls_wait")
def wait(cmd, sim):
    p = peer(sim)
    deadline = time.monotonic() + cmd.get("timeout_ms", 20000) / 1000.0
    with p.lock:
        while len(p.subscriptions) < cmd.get("subscriptions", 0) or p.streams < cmd.get("streams", 0):
            left = deadline - time.monotonic()
            if left <= 0:
                return {"ok": False, "subscriptions": len(p.subscriptions), "streams": p.streams}
            p.lock.wait(left)
        return {"ok": True, "subscriptions": len(p.subscriptions), "streams": p.streams}


@command("ls_info")
def info(cmd, sim):
    p = peer(sim)
    with p.lock:
        return {"ok": True, "sessions": list(p.sessions), "binds": list(p.binds), "creates": list(p.creates),
                "subscriptions": list(p.subscriptions), "streams": p.streams}
