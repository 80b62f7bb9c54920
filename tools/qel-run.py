#!/usr/bin/env python3
"""Runs the installed service against the local cloud simulator and says what it does.

Called by `./qel run` inside the cloud's namespace (the cloud's names resolve to 127.0.0.1 there
and the prefix's Wine server runs), in the run's own Wine prefix: says what an earlier run left
(identity, cached policies), starts the simulator by the cloud's names serving what the cloud
serves a fresh device, installs with the host program's own "install" verb, waits for the service
to run, then prints one line per step as the service takes it, judged by the answer the service
got and what it stored, until Ctrl-C or `./qel stop`; then it stops the service and says so.

Usage: qel-run.py --build <build dir> --source <source dir>
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

SERVICE = "tvqelsvc"
CORE_APP = "e4924ad0-c513-11e3-be43-ef8523d0c858"
APP_NAMES = {CORE_APP: "the core application", "KRV": "the KRV application",
             "d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43": "the KRV application"}
STOPPED, START_PENDING, RUNNING = 1, 2, 4


def say(text):
    print("  " + time.strftime("%H:%M:%S") + "  " + text, flush=True)


def wine(*args, timeout=60):
    # A session of its own: the terminal's Ctrl-C is ours to handle, never the Wine program's.
    return subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=timeout, text=True, errors="replace",
                          start_new_session=True)


def service_state():
    try:
        out = wine("sc", "query", SERVICE, timeout=30).stdout
    except subprocess.TimeoutExpired:
        return 0
    m = re.search(r"STATE\s*:\s*(\d+)", out)
    return int(m.group(1)) if m else 0


class Cloud:
    """The simulator, driven over its control connection as the test programs drive it."""

    def __init__(self, source, build):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        pki = os.path.join(build, "pki")
        sim_dir = os.path.join(source, "tests", "cloudsim")
        named = os.path.join(build, "x64", "tests", "cloudsim")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(sim_dir, "cloudsim.py"), "--control", str(port),
             "--cert", os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key"),
             "--named-port", "443", "--named-cert", os.path.join(named, "cloud.pem"),
             "--named-key", os.path.join(named, "cloud.key")],
            stdin=subprocess.DEVNULL, start_new_session=True)
        listener.settimeout(30)
        self.control, _ = listener.accept()
        listener.close()
        self.stream = self.control.makefile("rwb")
        greeting = json.loads(self.stream.readline())
        if greeting.get("error"):
            raise RuntimeError(greeting["error"])
        self.seen = 0  # requests already reported

    def command(self, cmd):
        self.stream.write((json.dumps(cmd) + "\n").encode())
        self.stream.flush()
        return json.loads(self.stream.readline())

    def answered_requests(self):
        """The requests answered since the last call, in arrival order; one still unanswered holds
        back those after it until its answer is sent."""
        items = self.command({"cmd": "requests", "listener": "named"}).get("requests", [])
        fresh = []
        for request in items[self.seen:]:
            if request.get("status") is None:
                break
            fresh.append(request)
        self.seen += len(fresh)
        return fresh

    def close(self):
        try:
            self.command({"cmd": "shutdown"})
        except OSError:
            pass
        self.control.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Data:
    """The service's database files in the prefix, read with the host's sqlite3."""

    def __init__(self, prefix):
        self.folder = os.path.join(prefix, "drive_c", "Program Files", "Common Files", "Torvan", "QEL")

    def query(self, db, sql):
        path = os.path.join(self.folder, db)
        if not os.path.exists(path):
            return []
        try:
            out = subprocess.run(["sqlite3", "-readonly", "-separator", "\x1f", path, sql], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, timeout=10, text=True, errors="replace").stdout
        except (OSError, subprocess.TimeoutExpired):
            return []
        return [line.split("\x1f") for line in out.splitlines() if line]

    def client_id(self):
        rows = self.query("core.db", "SELECT deviceid FROM tb_deviceinfo WHERE deviceid <> '' LIMIT 1")
        return rows[0][0] if rows else ""

    def policies(self):
        """(application id, fetched at, expiry seconds or None) of every stored policy."""
        found = []
        for db in ("pp.db", "core.db"):
            for row in self.query(db, "SELECT appId, lastRetrievalTime, config FROM tb_policy"):
                if len(row) < 3:
                    continue
                try:
                    settings = json.loads(row[2]).get("policy_general_settings") or {}
                    expiry = int(settings.get("policy_expiry"))
                except (ValueError, TypeError, AttributeError):
                    expiry = None
                try:
                    fetched = int(row[1])
                except ValueError:
                    continue
                found.append((row[0], fetched, expiry))
            if found:
                break
        return found

    def staged_and_stored_events(self):
        staged = self.query("report.db", "SELECT count(*) FROM tb_staging")
        stored = self.query("report.db", "SELECT count(*) FROM tb_events")
        return (int(staged[0][0]) if staged else 0), (int(stored[0][0]) if stored else 0)


def short_id(value):
    return value[:8] + "..." if value else "(none)"


def app_name(app_id):
    return APP_NAMES.get(app_id, "application " + app_id)


def request_app(request):
    try:
        return json.loads(request.get("body") or "{}").get("app_id", "")
    except (ValueError, AttributeError):
        return ""


def header(request, name):
    for n, v in request.get("headers", []):
        if n.lower() == name.lower():
            return v
    return ""


def describe_start(data, installed):
    """What the run's prefix holds from an earlier run, before the service starts."""
    if not installed:
        say("fresh prefix: the service installs and enrolls for the first time")
        return
    cid = data.client_id()
    say("already enrolled (client id %s)" % short_id(cid) if cid else
        "installed before, not enrolled yet: the service enrolls at start")
    now = int(time.time())
    for app, fetched, expiry in data.policies():
        if expiry is None:
            say("policy cached for %s (fetched %s)" % (app_name(app), time.strftime("%Y-%m-%d %H:%M", time.localtime(fetched))))
        elif fetched + expiry > now:
            say("policy cached until %s for %s" % (time.strftime("%Y-%m-%d %H:%M", time.localtime(fetched + expiry)),
                                                  app_name(app)))
        else:
            say("policy of %s expired: the service fetches it again" % app_name(app))
    staged, stored = data.staged_and_stored_events()
    if staged or stored:
        say("analytics events kept: %d waiting for a policy, %d waiting for upload" % (staged, stored))


class Steps:
    """Turns each answered request into a line: a step the service took when the answer was one it
    could take (status and, where it matters, what it stored), a failure with its status otherwise."""

    def __init__(self, data, services):
        self.data = data
        self.services = services
        self.enrolled = False

    def report(self, request):
        route, status = request["route"], request["status"]
        ok = 200 <= status < 300
        failed = "no answer (connection cut)" if status == 0 else "HTTP %d" % status
        if route == "/SyncClientId":
            if not ok:
                say("enrollment FAILED: " + failed)
            elif not self.enrolled:
                cid = self.wait_for(self.data.client_id)
                if cid:
                    self.enrolled = True
                    say("enrolled (client id %s)" % short_id(cid))
                else:
                    say("enrollment answered (HTTP %d) but no client id was stored" % status)
        elif route == "/RegisterOffline":
            say("offline client id registered" if ok else "offline client id registration FAILED: " + failed)
        elif route == "/applicationurls":
            say("discovery answered (%d services found)" % self.services if ok else "discovery FAILED: " + failed)
        elif route == "/SyncContext":
            say("context uploaded" if ok else "context upload FAILED: " + failed)
        elif route in ("/Policy/GetConfig", "/orch/Policy/GetConfig"):
            app = request_app(request)
            if status == 304:
                say("policy of %s unchanged (HTTP 304): the cached one stays" % app_name(app))
            elif ok:
                stored = self.wait_for(lambda: [p for p in self.data.policies() if p[0] == app])
                say(("policy fetched and stored for %s" if stored else
                     "policy answered for %s (HTTP %d) but not stored") % ((app_name(app),) if stored else (app_name(app), status)))
            elif status == 404:
                say("no policy for %s (HTTP 404)" % app_name(app))
            else:
                say("policy fetch FAILED for %s: %s" % (app_name(app), failed))
        elif route == "/Policy/GetCustomConfig":
            say("custom policy fetched" if ok else "custom policy fetch FAILED: " + failed)
        elif route.endswith("/PostAnalyticsData"):
            kind = header(request, "QEL-EventType") or "?"
            count = header(request, "event-count") or "?"
            say("analytics uploaded: %s %s event(s)" % (count, kind) if ok else
                "analytics upload FAILED (%s event(s) of %s): %s" % (count, kind, failed))
        else:
            say("%s %s answered %s" % (request["method"], route, "HTTP %d" % status if status else "nothing"))

    @staticmethod
    def wait_for(probe, seconds=5.0):
        """The service commits what it took just after the answer arrives."""
        deadline = time.time() + seconds
        while True:
            found = probe()
            if found or time.time() >= deadline:
                return found
            time.sleep(0.2)


LOG_STEPS = [
    (re.compile(r"Starting service Product version: ([\d.]+)"), lambda m: "service starting, version " + m.group(1)),
    (re.compile(r"Launching task scheduler"), lambda m: "task scheduler started"),
    (re.compile(r"time to wait:(\S+) seconds for task:(\S+)"), lambda m: "task scheduled: %s in %s s" % (m.group(2), m.group(1))),
    (re.compile(r"Time has elapsed.so executing task (\S+)"), lambda m: "task running: " + m.group(1)),
    (re.compile(r"Start failed \(service-specific code (\d+)\)"), lambda m: "START FAILED (code %s), see the log" % m.group(1)),
]


class LogFollower:
    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0
        self.pid = ""
        self.seen_tasks = set()

    def follow(self):
        if not os.path.exists(self.path):
            return
        if os.path.getsize(self.path) < self.offset:
            self.offset = 0  # the log was rotated
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            chunk = f.read()
        cut = chunk.rfind(b"\n") + 1
        self.offset += cut
        for raw in chunk[:cut].decode("utf-8", errors="replace").splitlines():
            if not self.pid:
                m = re.search(r"^\S+ \S+ \S+ (\d+) \d+ CTvQELServiceImpl::Start", raw)
                if m:
                    self.pid = m.group(1)
                    say("started (pid %d)" % int(self.pid))
            for pattern, text in LOG_STEPS:
                m = pattern.search(raw)
                if not m:
                    continue
                line = text(m)
                if line.startswith("task scheduled"):
                    if m.group(2) in self.seen_tasks:
                        continue
                    self.seen_tasks.add(m.group(2))
                say(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    prefix = os.environ["WINEPREFIX"]
    stop_file = os.path.join(args.build, "run.stop")
    if os.path.exists(stop_file):
        os.remove(stop_file)
    host = "C:\\Program Files\\Torvan\\QEL\\TvQELServiceHost.exe"
    log_path = os.path.join(prefix, "drive_c", "ProgramData", "Torvan", "QEL", "QELService.log")

    stopping = {"now": False}

    def on_signal(signum, frame):
        stopping["now"] = True
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    def stop_asked():
        return stopping["now"] or os.path.exists(stop_file)

    say("to start over from a clean install: ./qel run --fresh")
    data = Data(prefix)
    installed = service_state() != 0
    describe_start(data, installed)

    cloud = Cloud(args.source, args.build)
    services = cloud.command({"cmd": "cloud_discovery"})["services"]
    cloud.command({"cmd": "cloud_policies"})
    say("cloud simulator listening on 127.0.0.1:443 for the cloud's names (discovery, enrollment, policies, uploads)")

    wine("reg", "add", "HKLM\\SOFTWARE\\Torvan\\QEL", "/v", "InstallDir", "/t", "REG_SZ", "/d",
         "C:\\Program Files\\Torvan\\QEL", "/f")
    wine("reg", "add", "HKLM\\SOFTWARE\\Torvan\\QEL", "/v", "logflag", "/t", "REG_DWORD", "/d", "15", "/f")
    if service_state() == RUNNING:
        wine("net", "stop", SERVICE, timeout=120)
    log = LogFollower(log_path)
    rc = wine(host, "install", timeout=300).returncode
    say("installed with \"TvQELServiceHost.exe install\" (exit code %d%s)" %
        (rc if rc < 128 else rc - 256, "" if rc == 0 else ": see the log"))

    # A stop asked for while the service starts is honoured once it runs: the service manager
    # takes a stop from a running service.
    deadline = time.time() + 60
    state = service_state()
    while state not in (RUNNING, STOPPED, 0) and time.time() < deadline:
        time.sleep(0.2)
        state = service_state()
    steps = Steps(data, services)
    if state == RUNNING:
        say("running (the service manager reports RUNNING)")
        say("log file: " + log_path)
        while not stop_asked():
            log.follow()
            for request in cloud.answered_requests():
                steps.report(request)
            if service_state() != RUNNING:
                say("the service is no longer running; log: " + log_path)
                break
            time.sleep(0.5)
    else:
        say("the service did not reach RUNNING (state %d); log: %s" % (state, log_path))

    log.follow()
    say("stopping the service...")
    if service_state() not in (STOPPED, 0):
        wine("net", "stop", SERVICE, timeout=120)
    deadline = time.time() + 60
    state = service_state()
    while state not in (STOPPED, 0) and time.time() < deadline:
        time.sleep(0.2)
        state = service_state()
    # Left on automatic start, Wine's service manager would start the service again the next time
    # anything boots this prefix, outside the cloud's namespace (the next `./qel run` installs it
    # again and puts it back on automatic start).
    # Wine's sc has no "config"; its service manager reads the start type from here when it starts.
    wine("reg", "add", "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE, "/v", "Start", "/t",
         "REG_DWORD", "/d", "3", "/f", timeout=30)
    cloud.close()
    if os.path.exists(stop_file):
        os.remove(stop_file)
    say("the service stopped cleanly" if state == STOPPED else "the service did not stop (state %d)" % state)
    return 0 if state == STOPPED else 1


if __name__ == "__main__":
    sys.exit(main())
