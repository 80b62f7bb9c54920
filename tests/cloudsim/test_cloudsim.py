#!/usr/bin/env python3
"""Host-side checks of the cloud simulator itself: control channel, scripted answers, recording and the proxy."""

import base64
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
PKI = os.environ.get("QEL_PKI_DIR", os.path.join(HERE, "..", "..", "build", "pki"))


class Sim:
    """Starts the simulator the way the Windows test fixture does."""

    def __init__(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(20)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "cloudsim.py"),
                                      "--control", str(listener.getsockname()[1]),
                                      "--cert", os.path.join(PKI, "server.pem"),
                                      "--key", os.path.join(PKI, "server.key")])
        self.conn, _ = listener.accept()
        listener.close()
        self.stream = self.conn.makefile("rwb")
        self.ports = json.loads(self.stream.readline())

    def cmd(self, **command):
        self.stream.write((json.dumps(command) + "\n").encode())
        self.stream.flush()
        return json.loads(self.stream.readline())

    def close(self):
        self.conn.close()
        self.stream.close()
        self.proc.wait(timeout=10)

    def https(self):
        context = ssl.create_default_context(cafile=os.path.join(PKI, "ca.pem"))
        return http.client.HTTPSConnection("127.0.0.1", self.ports["https"], context=context, timeout=10)


class SimulatorTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.sim = Sim()

    def tearDown(self):
        self.sim.close()

    def test_records_headers_in_wire_order_with_duplicates(self):
        conn = self.sim.https()
        conn.putrequest("POST", "/x?a=1", skip_host=True, skip_accept_encoding=True)
        for n, v in (("Host", "127.0.0.1"), ("B-Second", "1"), ("A-First", "2"), ("B-Second", "3"),
                     ("Content-Length", "4")):
            conn.putheader(n, v)
        conn.endheaders(b"body")
        self.assertEqual(conn.getresponse().status, 404)
        reqs = self.sim.cmd(cmd="requests")["requests"]
        self.assertEqual(len(reqs), 1)
        self.assertEqual(reqs[0]["path"], "/x")
        self.assertEqual(reqs[0]["query"], "a=1")
        self.assertEqual([h[0] for h in reqs[0]["headers"]], ["Host", "B-Second", "A-First", "B-Second",
                                                              "Content-Length"])
        self.assertEqual(base64.b64decode(reqs[0]["body_b64"]), b"body")
        self.assertFalse(reqs[0]["via_proxy"])

    def test_records_the_raw_head_and_sends_header_values_as_scripted(self):
        raw = socket.create_connection(("127.0.0.1", self.sim.ports["http"]), timeout=10)
        head = b"GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Odd: a\rb\r\n\r\n"
        self.sim.cmd(cmd="route", path="/raw", answers=[{"etag": '"a"\rX-Injected: 1', "body": ""}])
        raw.sendall(head)
        answer = raw.recv(4096)
        raw.close()
        self.assertIn(b'\r\nETag: "a"\rX-Injected: 1\r\n', answer)
        reqs = self.sim.cmd(cmd="requests")["requests"]
        self.assertEqual(base64.b64decode(reqs[0]["head_b64"]), head)
        self.assertEqual(reqs[0]["headers"][1], ["X-Odd", "a\rb"])

    def test_scripted_sequence_etag_and_max_age(self):
        self.sim.cmd(cmd="route", path="/p", answers=[
            {"status": 500, "body": "down"},
            {"status": 200, "json": {"k": "v"}, "etag": '"e1"', "max_age": 600}])
        conn = self.sim.https()
        conn.request("GET", "/p")
        r = conn.getresponse()
        self.assertEqual((r.status, r.read()), (500, b"down"))
        for _ in range(2):  # the last answer repeats
            conn.request("GET", "/p")
            r = conn.getresponse()
            self.assertEqual(json.loads(r.read()), {"k": "v"})
            self.assertEqual(r.getheader("ETag"), '"e1"')
            self.assertEqual(r.getheader("Cache-Control"), "max-age=600")
        conn.request("GET", "/p", headers={"If-None-Match": '"e1"'})
        r = conn.getresponse()
        self.assertEqual((r.status, r.read()), (304, b""))

    def test_chunks_arrive_as_sent(self):
        fragments = [b"ab\r", b"\ncd\xe2\x82", b"\xac\r\nlast"]
        self.sim.cmd(cmd="route", path="/c", answers=[
            {"chunks_b64": [base64.b64encode(p).decode() for p in fragments], "chunk_delay_ms": 20}])
        conn = self.sim.https()
        conn.request("GET", "/c")
        r = conn.getresponse()
        self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(r.read(), b"".join(fragments))

    def test_hostile_answers_go_on_until_the_client_leaves(self):
        self.sim.cmd(cmd="route", path="/large", answers=[{"hostile": {"kind": "large", "prefix": "{"}}])
        conn = self.sim.https()
        conn.request("GET", "/large")
        r = conn.getresponse()
        self.assertEqual(r.getheader("Content-Length"), str(64 * 1024 * 1024 + 1))
        self.assertEqual(r.read(5), b"{xxxx")
        conn.close()
        for kind in ("endless", "trickle"):
            with self.subTest(kind=kind):
                self.sim.cmd(cmd="route", path="/h", answers=[
                    {"hostile": {"kind": kind, "prefix": "OK", "filler": "ab", "interval_ms": 10}}])
                conn = self.sim.https()
                conn.request("GET", "/h")
                r = conn.getresponse()
                self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
                self.assertEqual(r.read(6), b"OKabab")
                conn.close()
        self.sim.cmd(cmd="route", path="/hh", answers=[{"hostile": {"kind": "large_headers", "prefix": "{}"}}])
        with socket.create_connection(("127.0.0.1", self.sim.ports["http"])) as raw:
            raw.sendall(b"GET /hh HTTP/1.1\r\nHost: x\r\n\r\n")
            received = b""
            while len(received) < 1000 * 1000:
                more = raw.recv(65536)
                if not more:
                    break
                received += more
            self.assertTrue(received.startswith(b"HTTP/1.1 200 OK\r\n"))
            self.assertGreaterEqual(len(received), 1000 * 1000)

    def test_cut_connections(self):
        for cut in ("before_response", "after_headers", "mid_body"):
            with self.subTest(cut=cut):
                self.sim.cmd(cmd="route", path="/cut", answers=[{"body": "x" * 100, "cut": cut}])
                conn = self.sim.https()
                conn.request("GET", "/cut")
                with self.assertRaises((http.client.HTTPException, OSError)):
                    conn.getresponse().read()

    def test_connect_tunnel_reaches_own_listener_only(self):
        context = ssl.create_default_context(cafile=os.path.join(PKI, "ca.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", self.sim.ports["proxy"], context=context, timeout=10)
        conn.set_tunnel("127.0.0.1", self.sim.ports["https"])
        conn.request("GET", "/echo")
        self.assertEqual(json.loads(conn.getresponse().read())["path"], "/echo")
        reqs = self.sim.cmd(cmd="requests")["requests"]
        self.assertEqual([(r["listener"], r["method"]) for r in reqs], [("proxy", "CONNECT"), ("https", "GET")])
        self.assertTrue(reqs[1]["via_proxy"])

        raw = socket.create_connection(("127.0.0.1", self.sim.ports["proxy"]), timeout=10)
        raw.sendall(b"CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n")
        self.assertTrue(raw.recv(100).startswith(b"HTTP/1.1 403"))
        raw.close()

    def test_absolute_form_through_proxy(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.ports["proxy"], timeout=10)
        conn.request("GET", "http://127.0.0.1:%d/echo?q=1" % self.sim.ports["http"])
        self.assertEqual(json.loads(conn.getresponse().read())["query"], "q=1")

    def test_cloud_data_endpoints(self):
        conn = self.sim.https()
        self.sim.cmd(cmd="state", key="cdc_devices", value={"n1": [{"mac": "AA"}]})
        conn.request("POST", "/cdc/discovereddevice", json.dumps({"ClientId": "c", "NetworkIds": ["n1"]}))
        self.assertEqual(json.loads(conn.getresponse().read()), {"ttl": "30", "devices": [{"mac": "AA"}]})
        conn.request("POST", "/cdc/discovereddevice", "{}")
        response = conn.getresponse()
        response.read()
        self.assertEqual(response.status, 400)
        conn.request("POST", "/cdc/updatedevice", json.dumps({"device_list": [{}], "network_list": []}))
        self.assertEqual(json.loads(conn.getresponse().read())["devices"], 1)
        conn.request("POST", "/cdc/profile", "{}")
        self.assertEqual(json.loads(conn.getresponse().read()), {"ttl": "120", "data": "profile"})
        conn.request("GET", "/genericcache/data?a=1")
        response = conn.getresponse()
        self.assertEqual(response.getheader("Cache-Control"), "max-age=600")
        self.assertEqual(json.loads(response.read())["query"], "a=1")
        self.sim.cmd(cmd="state", key="genericcache_max_age", value=None)
        conn.request("POST", "/genericcache/data", "x")
        response = conn.getresponse()
        self.assertIsNone(response.getheader("Cache-Control"))
        self.assertEqual(json.loads(response.read())["body"], "x")
        self.assertEqual(len(self.sim.cmd(cmd="requests")["requests"]), 6)

    def test_policy_endpoints_serve_the_state(self):
        self.sim.cmd(cmd="state", key="policies", value={
            "app1": {"policy": {"policy_id": "P1", "policy_version": "1"}, "etag": '"p1"', "max_age": 60},
            "down": {"status": 500}})
        self.sim.cmd(cmd="state", key="custompolicies", value={
            "app1|cat": {"config": "cfg", "headers": [["QEL-Extra", "X"]], "status": 201}})
        conn = self.sim.https()
        cases = [  # path, body, headers, status, body check
            ("/Policy/GetConfig", {"app_id": "app1"}, {}, 200, {"policy_id": "P1", "policy_version": "1"}),
            ("/orch/Policy/GetConfig", {"app_id": "app1"}, {}, 200, {"policy_id": "P1", "policy_version": "1"}),
            ("/Policy/GetConfig", {"app_id": "app1"}, {"If-None-Match": '"p1"'}, 304, None),
            ("/Policy/GetConfig", {"app_id": "other"}, {}, 404, None),
            ("/Policy/GetConfig", {"app_id": "down"}, {}, 500, None),
            ("/Policy/GetCustomConfig", {"app_id": "app1", "additional_info": {"category": "cat"}}, {}, 201, None),
            ("/Policy/GetCustomConfig", {"app_id": "app1"}, {}, 404, None),
        ]
        for path, body, headers, status, expected in cases:
            with self.subTest(path=path, body=body, headers=headers):
                conn.request("POST", path, body=json.dumps(body), headers=headers)
                r = conn.getresponse()
                data = r.read()
                self.assertEqual(r.status, status)
                if expected is not None:
                    self.assertEqual(json.loads(data), expected)
                    self.assertEqual(r.getheader("ETag"), '"p1"')
                    self.assertEqual(r.getheader("Cache-Control"), "max-age=60")
                if status == 201:
                    self.assertEqual((data, r.getheader("QEL-Extra")), (b"cfg", "X"))
        conn.request("POST", "/Policy/GetConfig", body="not json")
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 400)
        # Each request is recorded with the status it was answered with.
        statuses = [r["status"] for r in self.sim.cmd(cmd="requests")["requests"]]
        self.assertEqual(statuses, [c[3] for c in cases] + [400])

    def test_cut_before_the_answer_is_recorded_as_status_zero(self):
        self.sim.cmd(cmd="route", path="/cut", answers=[{"cut": "before_response"}])
        conn = self.sim.https()
        conn.request("GET", "/cut")
        with self.assertRaises((http.client.HTTPException, OSError)):
            conn.getresponse().read()
        self.sim.cmd(cmd="wait", count=1)
        self.assertEqual([r["status"] for r in self.sim.cmd(cmd="requests")["requests"]], [0])

    def test_cloud_policies_turn_on_the_core_analytics_and_serve_krv(self):
        reply = self.sim.cmd(cmd="cloud_policies", upload_interval=30)
        self.assertIn("KRV", reply["apps"])
        conn = self.sim.https()
        for app, expected in (("e4924ad0-c513-11e3-be43-ef8523d0c858", "SIM_CORE"), ("KRV", "SIM_KRV"),
                              ("d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43", "SIM_KRV")):
            with self.subTest(app=app):
                conn.request("POST", "/Policy/GetConfig", body=json.dumps({"app_id": app}))
                r = conn.getresponse()
                policy = json.loads(r.read())
                self.assertEqual((r.status, policy["policy_id"]), (200, expected))
                if expected == "SIM_CORE":
                    settings = policy["policy_general_settings"]
                    self.assertEqual(settings["exception_event_enabled"], "1")
                    self.assertEqual(settings["exception_event_upload_interval"], "30")
                    self.assertEqual(settings["reportevent_flume"], "2")  # QEL_GenAnalytics

    def test_wait_and_unknown_command(self):
        self.assertFalse(self.sim.cmd(cmd="wait", count=1, timeout_ms=50)["ok"])
        self.assertFalse(self.sim.cmd(cmd="nonsense")["ok"])

    def test_discovery_endpoint(self):
        def post(document, etag=None):
            conn = self.sim.https()
            headers = {"Content-Type": "application/json"}
            if etag:
                headers["If-None-Match"] = etag
            conn.request("POST", "/applicationurls", body=json.dumps(document), headers=headers)
            response = conn.getresponse()
            return response.status, response.read(), response.getheader("ETag")

        request = {"app_list": [{"application_id": "a", "pp_version": ""}], "locale": "en-US", "client_id": "c",
                   "nonce": "n", "op": "get", "sdk_version": "3.3.122.0", "env": ""}
        self.assertEqual(post(request)[0], 404)  # nothing scripted
        answer = [{"application_id": "a", "ttl": "1", "profile_status": "x", "urls": []}]
        self.sim.cmd(cmd="state", key="applicationurls",
                     value={"answers": {"a": answer}, "etag": '"v1"', "mismatch": 1})
        for broken in ({**request, "app_list": []}, {**request, "op": "drop"}, {**request, "nonce": 5}):
            self.assertEqual(post(broken)[0], 400, broken)
        status, body, _ = post(request)
        self.assertEqual((status, json.loads(body)["ErrorCode"]), (400, "1007"))
        status, body, etag = post(request)
        self.assertEqual((status, json.loads(body), etag), (200, answer, '"v1"'))
        self.assertEqual(post(request, '"v1"')[0], 304)
        self.assertEqual(post({**request, "app_list": [{"application_id": "b"}]})[0], 404)
        self.sim.cmd(cmd="state", key="applicationurls", value={"body": "x", "device": {"client_id": "c", "nonce": "n"}})
        self.assertEqual(post(request)[1], b"x")
        self.assertEqual(json.loads(post({**request, "nonce": "old"})[1])["ErrorCode"], "1007")


    def test_basic_enrollment_rotates_nonces_and_registers_offline_ids(self):
        def post(path, body):
            conn = self.sim.https()
            conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            return r.status, json.loads(r.read() or b"null")

        status, first = post("/SyncClientId", {"client_id": "", "next_nonce": "n1", "prev_nonce": ""})
        self.assertEqual(status, 200)
        self.assertTrue(first["client_id"] and first["nonce"] and first["ttl"] > 0)
        self.assertRegex(first["client_id"], r"^[0-9A-Za-z]{32}-[0-9A-Za-z]{12}$")
        status, _ = post("/SyncClientId", {"client_id": first["client_id"], "next_nonce": "n2", "prev_nonce": "old"})
        self.assertEqual(status, 401)
        status, second = post("/SyncClientId", {"client_id": first["client_id"], "next_nonce": "n3",
                                                "prev_nonce": "old," + first["nonce"]})
        self.assertEqual((status, second["client_id"]), (200, first["client_id"]))
        self.assertNotEqual(second["nonce"], first["nonce"])

        offline = "AB" + "0" * 30 + "-" + "1234567890" + "AB"
        status, error = post("/SyncClientId", {"client_id": offline, "next_nonce": "t", "prev_nonce": "t"})
        self.assertEqual((status, error["ErrorCode"]), (400, "CE_1013"))
        status, registered = post("/RegisterOffline", {"client_id": offline, "next_nonce": "t", "prev_nonce": ""})
        self.assertEqual((status, registered["client_id"]), (200, offline))
        status, _ = post("/RegisterOffline", {"client_id": "short", "next_nonce": "t", "prev_nonce": ""})
        self.assertEqual(status, 400)

        self.sim.cmd(cmd="state", key="basicenroll", value={"answer": "ttl_digits"})
        status, digits = post("/SyncClientId", {"client_id": "", "next_nonce": "n", "prev_nonce": ""})
        self.assertTrue(isinstance(digits["ttl"], str) and digits["ttl"].isdigit())
        self.sim.cmd(cmd="state", key="basicenroll", value=None)

    def test_records_every_secret_handed_out_or_received(self):
        conn = self.sim.https()
        body = json.dumps({"client_id": "", "next_nonce": "next-nonce-1", "prev_nonce": "prev-nonce-1,prev-nonce-2"})
        conn.request("POST", "/SyncClientId", body=body,
                     headers={"Content-Type": "application/json", "ak": "header-app-key", "ac": "header-token",
                              "cd": "header-client-id", "st": "1", "sv": "V1"})
        issued = json.loads(conn.getresponse().read())
        conn.request("POST", "/ls/lightstreamer/control.txt", body="LS_user=form-client-id&LS_password=form-token")
        conn.getresponse().read()
        conn.request("GET", "/ct/Commands/Pending/Next/app/ClientId(path-client-id)/")
        conn.getresponse().read()
        secrets = {s["value"]: s["kind"] for s in self.sim.cmd(cmd="secrets")["secrets"]}
        self.assertEqual(secrets[issued["client_id"]], "client id")
        self.assertEqual(secrets[issued["nonce"]], "nonce")
        for value, kind in (("next-nonce-1", "nonce"), ("prev-nonce-2", "nonce"), ("header-app-key", "application key"),
                            ("header-token", "token"), ("header-client-id", "client id"),
                            ("form-client-id", "client id"), ("form-token", "token"),
                            ("path-client-id", "client id")):
            self.assertEqual(secrets.get(value), kind, value)
        self.assertNotIn("V1", secrets, "short markers are no secrets")

    def test_analytics_services_accept_refuse_and_cut_per_service(self):
        self.sim.cmd(cmd="state", key="analytics",
                     value={"QEL_DataAnalytics": {"statuses": [200, 500, "cut"]}})
        got = []
        for path in ("/dataanalytics/PostAnalyticsData", "/dataanalytics/PostAnalyticsData",
                     "/PostAnalyticsData"):
            conn = self.sim.https()
            conn.request("POST", path, body=b"{}", headers={"event-count": "1"})
            got.append(conn.getresponse().status)
        self.assertEqual(got, [200, 500, 200])
        conn = self.sim.https()
        conn.request("POST", "/dataanalytics/PostAnalyticsData", body=b"{}")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            conn.getresponse()
        reqs = self.sim.cmd(cmd="requests")["requests"]
        self.assertEqual(len(reqs), 4)
        self.assertEqual(base64.b64decode(reqs[0]["body_b64"]), b"{}")

    def test_lightstreamer_peer_streams_pushed_lines_and_rebinds(self):
        self.sim.cmd(cmd="state", key="ls_probe", value=False)
        conn = self.sim.https()
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        conn.request("POST", "/ls/lightstreamer/create_session.txt", body="LS_user=&LS_adapter_set=torvan",
                     headers=form)
        response = conn.getresponse()
        raw = response.fp  # the body as it arrives

        def chunk():
            line = raw.readline().decode()
            if line.startswith("OK"):  # the header phase, up to its empty line
                while not line.endswith("\r\n\r\n"):
                    line += raw.readline().decode()
            return line

        header = chunk()
        self.assertTrue(header.startswith("OK\r\nSessionId:"), header)
        session = header.split("SessionId:", 1)[1].split("\r\n", 1)[0]

        control = self.sim.https()
        control.request("POST", "/ls/lightstreamer/control.txt",
                        body="LS_session=%s&LS_op=add&LS_table=1" % session, headers=form)
        self.assertEqual(control.getresponse().read(), b"OK\r\n")
        control.request("POST", "/ls/lightstreamer/control.txt", body="LS_session=nope&LS_op=add", headers=form)
        self.assertEqual(control.getresponse().read(), b"SYNC ERROR\r\n")
        self.assertTrue(self.sim.cmd(cmd="ls_wait", subscriptions=1, timeout_ms=2000)["ok"])

        self.assertTrue(self.sim.cmd(cmd="ls_push", lines=["1,a|b|c|d|e|f", "LOOP 0"])["ok"])
        self.assertEqual(chunk(), "1,a|b|c|d|e|f\r\n")
        self.assertEqual(chunk(), "LOOP 0\r\n")
        self.assertEqual(raw.readline(), b"")  # the stream ends after LOOP

        bind = self.sim.https()
        bind.request("POST", "/ls/lightstreamer/bind_session.txt", body="LS_session=" + session, headers=form)
        bound = bind.getresponse()
        self.assertTrue(self.sim.cmd(cmd="ls_wait", streams=2, timeout_ms=2000)["ok"])
        self.assertTrue(self.sim.cmd(cmd="ls_drop")["ok"])
        try:  # a reset, or an end without the session's header lines being followed by anything
            rest = bound.read()
        except (OSError, http.client.HTTPException):
            rest = b""
        self.assertNotIn(b"1,", rest)
        info = self.sim.cmd(cmd="ls_info")
        self.assertEqual((info["sessions"], info["binds"]), ([session], [session]))

    def test_command_tracker_defaults(self):
        self.sim.cmd(cmd="state", key="pending", value=[
            {"more_commands": True, "next_call_on": "now+60", "pending_commands": [{"command_unique_id": "c1"}]},
            {"more_commands": False, "next_call_on": 5}])
        conn = self.sim.https()
        for expected_more in (True, False, False):
            conn.request("GET", "/ct/Commands/Pending/Next/app/ClientId(dev)/?isClientConnected=false")
            answer = json.loads(conn.getresponse().read())
            self.assertEqual(answer["more_commands"], expected_more)
        for path in ("/ct/commands/updatemultiple", "/gns/GlobalNotifyClient/ClientID(abc)"):
            conn.request("POST", path, body="[]")
            response = conn.getresponse()
            response.read()
            self.assertEqual(response.status, 200)


if __name__ == "__main__":
    unittest.main()
