#!/usr/bin/env python3
"""The local cloud simulator of QEL's tests: an HTTPS and HTTP origin and an HTTP proxy on 127.0.0.1.

It records every request it receives (method, target, headers in wire order, body), answers each
path as the test scripted it (or as an endpoint module in endpoints/ does), and tunnels CONNECT
requests to its own listeners only. Python standard library only.

The test program that starts it listens on a TCP port of 127.0.0.1 and passes that port with
--control; the simulator connects back, announces its listener ports in one JSON line and then
answers one JSON command per line. When that connection ends (the test program finished or
died), the simulator exits, so no server outlives its test.
"""

import argparse
import base64
import json
import re
import os
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import endpoints  # noqa: E402  (the folder next to this file)

LOCAL_HOSTS = ("127.0.0.1", "localhost")
MAX_HEADER_BYTES = 256 * 1024
MAX_BODY_BYTES = 64 * 1024 * 1024
# The hostile answers: a 64 MiB body, a 1 MiB header block, pieces of 64 KiB.
HOSTILE_BODY_BYTES = 64 * 1024 * 1024
HOSTILE_HEADER_BYTES = 1024 * 1024
HOSTILE_PIECE = 64 * 1024


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, file=sys.stderr, flush=True)


# What the simulator counts as a secret of the device when it hands one out or receives one: JSON
# members and form fields by name, request headers by name (the request tokens), and the value of
# a "ClientId(...)" path segment. Shorter values ("1", "V1") are markers, not secrets.
SECRET_MEMBERS = {
    "client_id": "client id", "clientid": "client id", "device_id": "client id", "deviceid": "client id",
    "ls_user": "client id",
    "nonce": "nonce", "next_nonce": "nonce", "prev_nonce": "nonce",
    "token": "token", "access_token": "token", "ls_password": "token",
    "appkey": "application key", "app_key": "application key",
    "sharedkey": "shared key", "shared_key": "shared key",
}
SECRET_HEADERS = {"cd": "client id", "ac": "token", "verificationtoken": "token", "ak": "application key",
                  "appkey": "application key"}
MIN_SECRET_LENGTH = 8
CLIENT_ID_SEGMENT = re.compile(r"ClientId\(([^)]*)\)", re.IGNORECASE)


class Secrets:
    """Every secret the simulator handed out or received, by value, with its kind."""

    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def note(self, kind, value):
        if not isinstance(value, str):
            return
        # "prev_nonce" lists the nonces a device went through.
        for part in value.split(",") if kind == "nonce" else [value]:
            part = part.strip()
            if len(part) >= MIN_SECRET_LENGTH:
                with self.lock:
                    self.values.setdefault(part, kind)

    def note_members(self, value):
        if isinstance(value, dict):
            for name, member in value.items():
                kind = SECRET_MEMBERS.get(str(name).lower())
                if kind and isinstance(member, str):
                    self.note(kind, member)
                else:
                    self.note_members(member)
        elif isinstance(value, list):
            for item in value:
                self.note_members(item)

    def note_text(self, text):
        """A body: JSON, or a form, whichever it is."""
        try:
            self.note_members(json.loads(text))
            return
        except ValueError:
            pass
        if "=" in text:
            for name, value in urllib.parse.parse_qsl(text, keep_blank_values=True):
                kind = SECRET_MEMBERS.get(name.lower())
                if kind:
                    self.note(kind, value)

    def note_request(self, request):
        for name, value in request.headers:
            kind = SECRET_HEADERS.get(name.lower())
            if kind:
                self.note(kind, value)
        for value in CLIENT_ID_SEGMENT.findall(urllib.parse.unquote(request.path)):
            self.note("client id", value)
        for name, value in urllib.parse.parse_qsl(request.query, keep_blank_values=True):
            kind = SECRET_MEMBERS.get(name.lower())
            if kind:
                self.note(kind, value)
        self.note_text(request.body.decode("utf-8", errors="replace"))

    def note_answer(self, plan, body):
        if "json" in plan:
            self.note_members(plan["json"])
        elif body:
            self.note_text(body.decode("utf-8", errors="replace"))

    def to_json(self):
        with self.lock:
            return [{"kind": kind, "value": value} for value, kind in self.values.items()]


class ConnectionCut(Exception):
    """The script asked for the connection to be dropped."""


class Request:
    def __init__(self, listener, method, target, version, headers, body, client_port, head=b""):
        self.listener = listener
        self.head = head  # the request line and header lines exactly as they arrived
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # [(name, value)] in wire order
        self.body = body
        self.client_port = client_port
        self.via_proxy = False
        self.status = None  # the status answered with: None until the answer is sent, 0 when cut before it
        parsed = urllib.parse.urlsplit(target) if "://" in target else None
        path_and_query = target
        if parsed:
            path_and_query = parsed.path + ("?" + parsed.query if parsed.query else "")
        self.path, _, self.query = path_and_query.partition("?")
        # Routed as a web server merges slashes: the service joins "/SyncClientId" to a discovered
        # URL that already ends in "/".
        self.route = re.sub("/{2,}", "/", self.path)

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def to_json(self):
        return {
            "listener": self.listener,
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "route": self.route,
            "query": self.query,
            "version": self.version,
            "headers": [[n, v] for n, v in self.headers],
            "body": self.body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(self.body).decode("ascii"),
            "head_b64": base64.b64encode(self.head).decode("ascii"),
            "via_proxy": self.via_proxy,
            "status": self.status,
        }


class Simulator:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Condition()
        self.requests = []
        self.routes = {}  # (method or None, path) -> list of answers; the last one repeats
        # The Nth request counted from a "fail_nth" command gets its answer, whatever its path.
        self.fail_nth = None  # [requests left before it, answer]
        self.state = {}  # free-form switches for endpoint modules
        self.secrets = Secrets()
        self.tunnel_ports = set()  # local ports of the proxy's tunnels into our own listeners
        self.listeners = {}
        self.ports = {}

    # ---- listeners -------------------------------------------------------------------------

    def add_listener(self, name, tls_files=None, proxy=False, port=0):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if port:
            # A fixed port is free again at once after an earlier simulator of the same run.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(64)
        context = None
        if tls_files:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls_files)
        self.listeners[name] = sock
        self.ports[name] = sock.getsockname()[1]
        threading.Thread(target=self.accept_loop, args=(name, sock, context, proxy), daemon=True).start()

    def accept_loop(self, name, sock, context, proxy):
        while True:
            try:
                conn, address = sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve_connection, args=(name, conn, address, context, proxy),
                             daemon=True).start()

    def serve_connection(self, name, conn, address, context, proxy):
        try:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if context:
                conn.settimeout(30)
                try:
                    conn = context.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    log(name, "TLS handshake failed:", e)
                    return
                conn.settimeout(None)
            reader = conn.makefile("rb")
            while True:
                request = self.read_request(name, reader, address[1])
                if request is None:
                    return
                with self.lock:
                    request.via_proxy = address[1] in self.tunnel_ports
                    self.requests.append(request)
                    self.lock.notify_all()
                self.secrets.note_request(request)
                if proxy:
                    self.serve_proxy(request, conn, reader)
                    return
                keep_alive = self.answer(request, conn)
                if not keep_alive:
                    return
        except ConnectionCut:
            return
        except (OSError, ssl.SSLError):
            return
        except Exception:
            log("connection error:", traceback.format_exc())
        finally:
            try:
                conn.close()
            except OSError:
                pass

    # ---- request parsing -------------------------------------------------------------------

    @staticmethod
    def read_line(reader, raw=None):
        line = reader.readline(MAX_HEADER_BYTES)
        if not line:
            return None
        if raw is not None:
            raw.append(line)
        return line.rstrip(b"\r\n").decode("iso-8859-1")

    def read_request(self, listener, reader, client_port):
        raw = []
        line = self.read_line(reader, raw)
        while line == "":  # tolerate blank lines between requests
            raw.clear()
            line = self.read_line(reader, raw)
        if line is None:
            return None
        parts = line.split(" ")
        if len(parts) != 3:
            return None
        method, target, version = parts
        headers = []
        while True:
            h = self.read_line(reader, raw)
            if h is None:
                return None
            if h == "":
                break
            n, _, v = h.partition(":")
            headers.append((n, v.strip()))
        body = b""
        lookup = {n.lower(): v for n, v in headers}
        if "chunked" in lookup.get("transfer-encoding", "").lower():
            while True:
                size_line = self.read_line(reader)
                if size_line is None:
                    return None
                size = int(size_line.split(";")[0], 16)
                if size == 0:
                    while self.read_line(reader) not in ("", None):
                        pass
                    break
                body += reader.read(size)
                reader.readline()
        elif "content-length" in lookup:
            length = int(lookup["content-length"])
            if length > MAX_BODY_BYTES:
                return None
            body = reader.read(length)
        return Request(listener, method, target, version, headers, body, client_port, b"".join(raw))

    # ---- answers -----------------------------------------------------------------------------

    def next_answer(self, request):
        with self.lock:
            if self.fail_nth is not None:
                self.fail_nth[0] -= 1
                if self.fail_nth[0] == 0:
                    answer, self.fail_nth = self.fail_nth[1], None
                    return answer
            for key in ((request.method, request.route), (None, request.route)):
                answers = self.routes.get(key)
                if answers:
                    return answers.pop(0) if len(answers) > 1 else answers[0]
        handler = endpoints.find(request.method, request.route)
        if handler:
            return handler(request, self)
        return {"status": 404, "json": {"ErrorCode": "404", "ErrorDesc": "no route for " + request.path}}

    def answer(self, request, conn):
        plan = self.next_answer(request)
        if plan.get("delay_ms"):
            time.sleep(plan["delay_ms"] / 1000.0)
        if plan.get("cut") == "before_response":
            request.status = 0
            raise ConnectionCut()
        if "stream" in plan:
            request.status = int(plan.get("status", 200))
            return self.answer_stream(plan, conn)
        if "hostile" in plan:
            request.status = int(plan.get("status", 200))
            return self.answer_hostile(plan, conn)

        status = int(plan.get("status", 200))
        headers = [list(h) for h in plan.get("headers", [])]
        body = self.answer_body(plan)
        self.secrets.note_answer(plan, body)
        if "json" in plan and not any(h[0].lower() == "content-type" for h in headers):
            headers.append(["Content-Type", "application/json; charset=utf-8"])
        etag = plan.get("etag")
        if etag is not None:
            headers.append(["ETag", etag])
            if request.header("If-None-Match") == etag:
                status, body = 304, b""
        if plan.get("max_age") is not None:
            headers.append(["Cache-Control", "max-age=%d" % int(plan["max_age"])])
        close = bool(plan.get("close")) or (request.header("Connection") or "").lower() == "close"
        if close:
            headers.append(["Connection", "close"])

        chunks = self.answer_chunks(plan)
        if chunks is not None and status != 304:
            headers.append(["Transfer-Encoding", "chunked"])
        elif status not in (204, 304) and not any(h[0].lower() == "content-length" for h in headers):
            headers.append(["Content-Length", str(len(body))])

        reason = plan.get("reason", REASONS.get(status, "Status"))
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
        conn.sendall(head.encode("iso-8859-1"))
        request.status = status
        if plan.get("cut") == "after_headers":
            raise ConnectionCut()
        if request.method == "HEAD" or status == 304:
            return not close

        if chunks is not None:
            delay = plan.get("chunk_delay_ms", 0) / 1000.0
            for i, fragment in enumerate(chunks):
                if i and delay:
                    time.sleep(delay)
                if plan.get("cut") == "mid_body" and i == len(chunks) // 2:
                    raise ConnectionCut()
                conn.sendall(b"%x\r\n" % len(fragment) + fragment + b"\r\n")
            if delay:
                time.sleep(delay)
            conn.sendall(b"0\r\n\r\n")
        else:
            if plan.get("cut") == "mid_body":
                conn.sendall(body[: len(body) // 2])
                raise ConnectionCut()
            conn.sendall(body)
        return not close

    @staticmethod
    def answer_stream(plan, conn):
        """A body an endpoint produces while the connection stays open, ended by closing it (no
        length, no chunks, so every piece reaches the client as it is sent): `stream` is a callable
        giving an iterable of byte strings; None in it drops the connection there."""
        head = "HTTP/1.1 %d %s\r\n" % (int(plan.get("status", 200)), "OK")
        head += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        conn.sendall(head.encode("iso-8859-1"))
        for piece in plan["stream"]():
            if piece is None:
                try:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                except OSError:
                    pass
                raise ConnectionCut()
            if piece:
                conn.sendall(piece)
        return False

    @staticmethod
    def answer_hostile(plan, conn):
        """An answer that never ends well (see `Answer::Hostile`): it goes on until the client
        leaves, which ends the connection with an OSError here."""
        hostile = plan["hostile"]
        kind = hostile["kind"]
        prefix = hostile.get("prefix", "").encode("utf-8")
        filler = hostile.get("filler", "x").encode("utf-8") or b"x"
        interval = hostile.get("interval_ms", 2000) / 1000.0
        piece = (filler * (HOSTILE_PIECE // len(filler) + 1))[:HOSTILE_PIECE]
        status = int(plan.get("status", 200))
        head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
        head += "".join("%s: %s\r\n" % (n, v) for n, v in plan.get("headers", []))
        head += "Content-Type: application/json; charset=utf-8\r\n"

        def chunk(data):
            return b"%x\r\n" % len(data) + data + b"\r\n"

        if kind == "trickle_headers":
            conn.sendall(head.encode("iso-8859-1") + b"X-Slow: ")
            while True:
                for byte in piece:
                    time.sleep(interval)
                    conn.sendall(bytes([byte]))
        if kind == "large_headers":
            line = "X-Filler: " + "h" * 1000 + "\r\n"
            block = head + line * (HOSTILE_HEADER_BYTES // len(line)) + "Content-Length: %d\r\n\r\n" % len(prefix)
            conn.sendall(block.encode("iso-8859-1") + prefix)
            return False
        if kind == "large":
            conn.sendall((head + "Content-Length: %d\r\nConnection: close\r\n\r\n" %
                          (len(prefix) + HOSTILE_BODY_BYTES)).encode("iso-8859-1") + prefix)
            left = HOSTILE_BODY_BYTES
            while left > 0:
                conn.sendall(piece[:min(left, len(piece))])
                left -= len(piece)
            return False
        conn.sendall((head + "Transfer-Encoding: chunked\r\n\r\n").encode("iso-8859-1"))
        if prefix:
            conn.sendall(chunk(prefix))
        if kind == "endless":
            while True:
                conn.sendall(chunk(piece))
        if kind == "trickle":
            while True:
                for byte in piece:
                    time.sleep(interval)
                    conn.sendall(chunk(bytes([byte])))
        raise ValueError("unknown hostile answer %r" % kind)

    @staticmethod
    def answer_body(plan):
        if "body_b64" in plan:
            return base64.b64decode(plan["body_b64"])
        if "json" in plan:
            return json.dumps(plan["json"], separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        if "repeat" in plan:
            return plan["repeat"]["text"].encode("utf-8") * int(plan["repeat"]["count"])
        return plan.get("body", "").encode("utf-8")

    @staticmethod
    def answer_chunks(plan):
        if "chunks_b64" in plan:
            return [base64.b64decode(c) for c in plan["chunks_b64"]]
        if "chunks" in plan:
            return [c.encode("utf-8") for c in plan["chunks"]]
        return None

    # ---- proxy -------------------------------------------------------------------------------

    def serve_proxy(self, request, conn, reader):
        if request.method == "CONNECT":
            host, _, port = request.target.rpartition(":")
            upstream = self.open_upstream(host, port)
            if upstream is None:
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.relay(conn, reader, upstream)
            return
        # An absolute-form request for a plain http URL: forwarded to our own origin.
        parsed = urllib.parse.urlsplit(request.target)
        upstream = self.open_upstream(parsed.hostname or "", str(parsed.port or 80))
        if upstream is None:
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        origin_target = parsed.path + ("?" + parsed.query if parsed.query else "")
        head = "%s %s HTTP/1.1\r\n" % (request.method, origin_target or "/")
        for n, v in request.headers:
            if n.lower() in ("proxy-connection", "connection", "content-length", "transfer-encoding"):
                continue
            head += "%s: %s\r\n" % (n, v)
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(request.body)
        upstream.sendall(head.encode("iso-8859-1") + request.body)
        self.relay(conn, reader, upstream)

    def open_upstream(self, host, port):
        if host.strip("[]") not in LOCAL_HOSTS:
            log("proxy refused a target outside 127.0.0.1:", host)
            return None
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)))
        except (OSError, ValueError):
            return None
        with self.lock:
            self.tunnel_ports.add(upstream.getsockname()[1])
        return upstream

    @staticmethod
    def relay(client, client_reader, upstream):
        def pump(read, write):
            try:
                while True:
                    data = read(65536)
                    if not data:
                        break
                    write(data)
            except OSError:
                pass
            finally:
                for s in (client, upstream):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        # Bytes the client sent after its CONNECT may already sit in the buffered reader.
        def client_read(n):
            return client_reader.read1(n)

        back = threading.Thread(target=pump, args=(upstream.recv, client.sendall), daemon=True)
        back.start()
        pump(client_read, upstream.sendall)
        back.join()
        upstream.close()

    # ---- control -----------------------------------------------------------------------------

    def command(self, cmd):
        name = cmd.get("cmd")
        if name == "route":
            key = (cmd.get("method") or None, cmd["path"])
            answers = cmd["answers"]
            with self.lock:
                if answers:
                    self.routes[key] = list(answers)
                else:
                    self.routes.pop(key, None)
            return {"ok": True}
        if name == "fail_nth":
            with self.lock:
                self.fail_nth = [int(cmd["n"]), cmd["answer"]] if int(cmd.get("n", 0)) > 0 else None
            return {"ok": True}
        if name == "requests":
            with self.lock:
                items = [r.to_json() for r in self.requests
                         if cmd.get("listener") in (None, r.listener)]
            return {"ok": True, "requests": items}
        if name == "wait":
            deadline = time.monotonic() + cmd.get("timeout_ms", 10000) / 1000.0
            path = cmd.get("path")

            def seen():
                return sum(1 for r in self.requests if path in (None, r.path))

            with self.lock:
                while seen() < cmd["count"]:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return {"ok": False, "count": seen()}
                    self.lock.wait(left)
                return {"ok": True, "count": seen()}
        if name == "clear":
            with self.lock:
                self.requests.clear()
            return {"ok": True}
        if name == "state":
            with self.lock:
                self.state[cmd["key"]] = cmd.get("value")
            return {"ok": True}
        if name == "secrets":
            return {"ok": True, "secrets": self.secrets.to_json()}
        if name == "shutdown":
            return {"ok": True, "bye": True}
        handler = endpoints.find_command(name)
        if handler:
            return handler(cmd, self)
        return {"ok": False, "error": "unknown command %r" % name}

    def run_control(self, port, problem=None):
        control = socket.create_connection(("127.0.0.1", port), timeout=20)
        control.settimeout(None)
        stream = control.makefile("rwb")
        greeting = dict(self.ports)
        if problem:
            greeting["error"] = problem
        stream.write((json.dumps(greeting) + "\n").encode("utf-8"))
        stream.flush()
        for line in stream:
            try:
                reply = self.command(json.loads(line.decode("utf-8")))
            except Exception as e:  # a malformed command is the test's bug: say so
                reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            stream.write((json.dumps(reply) + "\n").encode("utf-8"))
            stream.flush()
            if reply.get("bye"):
                break


REASONS = {200: "OK", 201: "Created", 204: "No Content", 304: "Not Modified", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 407: "Proxy Authentication Required",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control", type=int, required=True, help="TCP port of the test program on 127.0.0.1")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--untrusted-cert")
    parser.add_argument("--untrusted-key")
    parser.add_argument("--named-port", type=int, help="also listen on this port of 127.0.0.1 (the cloud's names)")
    parser.add_argument("--named-cert")
    parser.add_argument("--named-key")
    parser.add_argument("--log", help="diagnostics file (default: none)")
    args = parser.parse_args()

    # Keep no handle of the test program's standard streams open.
    devnull = os.open(os.devnull, os.O_RDWR)
    out = os.open(args.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644) if args.log else devnull
    os.dup2(devnull, 0)
    os.dup2(out, 1)
    os.dup2(out, 2)

    sim = Simulator(args)
    sim.add_listener("https", (args.cert, args.key))
    sim.add_listener("http")
    sim.add_listener("proxy", proxy=True)
    if args.untrusted_cert:
        sim.add_listener("https_untrusted", (args.untrusted_cert, args.untrusted_key))
    problem = None
    if args.named_port:
        try:
            sim.add_listener("named", (args.named_cert, args.named_key), port=args.named_port)
        except OSError as e:
            problem = "cannot listen on 127.0.0.1:%d: %s" % (args.named_port, e)
    try:
        sim.run_control(args.control, problem)
    except OSError as e:
        log("control connection failed:", e)
    os._exit(0)


if __name__ == "__main__":
    main()
