#!/usr/bin/env python3
"""Runs the installed service against the local cloud simulator and says what it does.

Called by `./qel run` inside the cloud's namespace (the cloud's names resolve to 127.0.0.1 there
and the prefix's Wine server runs): starts the simulator by the cloud's names, installs with the
host program's own "install" verb, waits for the service to run, then prints one line per step as
the service takes it, until Ctrl-C or `./qel stop`; then it stops the service and says so.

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


def say(text):
    print("  " + time.strftime("%H:%M:%S") + "  " + text, flush=True)


def wine(*args, timeout=60):
    return subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=timeout, text=True, errors="replace")


def service_state():
    out = wine("sc", "query", SERVICE, timeout=30).stdout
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

    def command(self, cmd):
        self.stream.write((json.dumps(cmd) + "\n").encode())
        self.stream.flush()
        return json.loads(self.stream.readline())

    def script_discovery(self):
        """The core application's answer naming every service at the cloud's names; the count."""
        return self.command({"cmd": "cloud_discovery"})["services"]

    def take_requests(self):
        reply = self.command({"cmd": "requests", "listener": "named"})
        self.command({"cmd": "clear"})
        return reply.get("requests", [])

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


def client_id(prefix):
    db = os.path.join(prefix, "drive_c", "Program Files", "Common Files", "Torvan", "QEL", "core.db")
    try:
        out = subprocess.run(["sqlite3", db, "SELECT deviceid FROM tb_deviceinfo LIMIT 1"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10, text=True).stdout
        return out.strip()
    except (OSError, subprocess.TimeoutExpired):
        return ""


REQUEST_STEPS = [
    ("/SyncClientId", "enrolled"),
    ("/RegisterOffline", "offline client id registered"),
    ("/applicationurls", "discovery answered"),
    ("/SyncContext", "context uploaded"),
    ("/Policy/GetConfig", "policy fetched"),
    ("/orch/Policy/GetConfig", "policy fetched"),
    ("/Policy/GetCustomConfig", "custom policy fetched"),
]

LOG_STEPS = [
    (re.compile(r"Starting service Product version: ([\d.]+)"), lambda m: "service starting, version " + m.group(1)),
    (re.compile(r"Launching task scheduler"), lambda m: "task scheduler started"),
    (re.compile(r"time to wait:(\S+) seconds for task:(\S+)"), lambda m: "task scheduled: %s in %s s" % (m.group(2), m.group(1))),
    (re.compile(r"Time has elapsed.so executing task (\S+)"), lambda m: "task running: " + m.group(1)),
    (re.compile(r"Start failed \(service-specific code (\d+)\)"), lambda m: "START FAILED (code %s), see the log" % m.group(1)),
]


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

    cloud = Cloud(args.source, args.build)
    services = cloud.script_discovery()
    say("cloud simulator listening on 127.0.0.1:443 for the cloud's names")

    wine("reg", "add", "HKLM\\SOFTWARE\\Torvan\\QEL", "/v", "InstallDir", "/t", "REG_SZ", "/d",
         "C:\\Program Files\\Torvan\\QEL", "/f")
    wine("reg", "add", "HKLM\\SOFTWARE\\Torvan\\QEL", "/v", "logflag", "/t", "REG_DWORD", "/d", "15", "/f")
    if service_state() == 4:
        wine("net", "stop", SERVICE, timeout=120)
    log_offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    rc = wine(host, "install", timeout=300).returncode
    say("installed with \"TvQELServiceHost.exe install\" (exit code %d%s)" %
        (rc if rc < 128 else rc - 256, "" if rc == 0 else ": the client API's COM libraries are not built yet"))

    deadline = time.time() + 60
    while service_state() not in (4, 1) and time.time() < deadline:
        time.sleep(0.2)
    state = service_state()
    if state != 4:
        say("the service did not reach RUNNING (state %d); log: %s" % (state, log_path))
        cloud.close()
        return 1
    pid = ""
    say("running (the service manager reports RUNNING)")
    say("log file: " + log_path)

    seen_tasks = set()
    enrolled = False
    while not stopping["now"] and not os.path.exists(stop_file):
        if os.path.exists(log_path):
            with open(log_path, "rb") as f:
                f.seek(log_offset)
                chunk = f.read()
            cut = chunk.rfind(b"\n") + 1
            log_offset += cut
            for raw in chunk[:cut].decode("utf-8", errors="replace").splitlines():
                if not pid:
                    m = re.search(r"^\S+ \S+ \S+ (\d+) \d+ CTvQELServiceImpl::Start", raw)
                    if m:
                        pid = m.group(1)
                        say("started (pid %d)" % int(pid))
                for pattern, text in LOG_STEPS:
                    m = pattern.search(raw)
                    if not m or text is None:
                        continue
                    line = text(m)
                    if line.startswith("task scheduled"):
                        if m.group(2) in seen_tasks:
                            continue
                        seen_tasks.add(m.group(2))
                    say(line)
        for request in cloud.take_requests():
            path = request["route"]
            step = next((s for p, s in REQUEST_STEPS if path == p), None)
            if step == "enrolled":
                if enrolled:
                    continue
                enrolled = True
                time.sleep(0.5)
                cid = client_id(prefix)
                say("enrolled (client id %s...)" % cid[:8] if cid else "enrolled")
            elif step == "discovery answered":
                say("discovery answered (%d services found)" % services)
            elif step:
                say(step)
            else:
                say("upload or request: %s %s" % (request["method"], path))
        if service_state() != 4:
            say("the service is no longer running; log: " + log_path)
            break
        time.sleep(1)

    say("stopping the service...")
    wine("net", "stop", SERVICE, timeout=120)
    deadline = time.time() + 60
    while service_state() not in (1, 0) and time.time() < deadline:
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
    say("the service stopped cleanly" if state == 1 else "the service did not stop (state %d)" % state)
    return 0 if state == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
