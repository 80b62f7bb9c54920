"""The command tracker (base .../ct/), the notification service (.../gns/) and the messaging
service (.../msg/), answering what a test does not script.

GET /ct/Commands/Pending/Next/<app>/ClientId(<id>)/: the next answer of the state "pending", a list
of answers (the last one repeats); in each, "next_call_on" may be given as "now+N" (seconds from
the simulator's clock). Without the state: no command, next call in ten minutes.
With the state "tracker" ({"commands": [...]}) the tracker is a model instead: every pull offers
the commands not acknowledged yet (status 3 through either update path), in one answer, next call
in five minutes; the command "tracker_acked" answers the ids acknowledged so far, in order.
POST /ct/commands/updatecommandstatus, /ct/commands/updatemultiple,
/gns/GlobalNotifyClient/ClientID(<id>) and /msg/updatechannelinfo answer 200 with "{}"; a test
scripts a route on the path to make one fail. Every request is recorded as usual.
"""

import json
import time

from endpoints import command, endpoint


def resolve_time(value):
    if isinstance(value, str) and value.startswith("now"):
        return int(time.time()) + int(value[3:] or 0)
    return value


@endpoint("/ct/Commands/Pending/Next/", method="GET", prefix=True)
def pending(request, sim):
    with sim.lock:
        tracker = sim.state.get("tracker")
        if tracker is not None:
            acked = tracker.setdefault("acked", [])
            offer = [c for c in tracker.get("commands", []) if c.get("command_unique_id") not in acked]
            return {"status": 200, "json": {"more_commands": False, "next_call_on": int(time.time()) + 300,
                                            "pending_commands": offer}}
        answers = sim.state.get("pending")
        if not answers:
            answer = {"more_commands": False, "next_call_on": "now+600", "pending_commands": []}
        else:
            answer = answers.pop(0) if len(answers) > 1 else answers[0]
    body = dict(answer)
    if "next_call_on" in body:
        body["next_call_on"] = resolve_time(body["next_call_on"])
    return {"status": 200, "json": body}


def accepted(request, sim):
    return {"status": 200, "json": {}}


def status_update(request, sim):
    try:
        items = json.loads(request.body.decode("utf-8"))
    except ValueError:
        items = []
    with sim.lock:
        tracker = sim.state.get("tracker")
        if tracker is not None:
            acked = tracker.setdefault("acked", [])
            for item in items if isinstance(items, list) else [items]:
                if isinstance(item, dict) and str(item.get("command_status")) == "3" and \
                        item.get("command_unique_id") not in acked:
                    acked.append(item.get("command_unique_id"))
    return accepted(request, sim)


@command("tracker_acked")
def tracker_acked(cmd, sim):
    with sim.lock:
        tracker = sim.state.get("tracker") or {}
        return {"ok": True, "acked": list(tracker.get("acked", []))}


endpoint("/ct/commands/updatecommandstatus", method="POST")(status_update)
endpoint("/ct/commands/updatemultiple", method="POST")(status_update)
endpoint("/gns/GlobalNotifyClient/ClientID(", method="POST", prefix=True)(accepted)
endpoint("/msg/updatechannelinfo", method="POST")(accepted)
