"""The command tracker (base .../ct/), the notification service (.../gns/) and the messaging
service (.../msg/), answering what a test does not script.

GET /ct/Commands/Pending/Next/<app>/ClientId(<id>)/: the next answer of the state "pending", a list
of answers (the last one repeats); in each, "next_call_on" may be given as "now+N" (seconds from
the simulator's clock). Without the state: no command, next call in ten minutes.
POST /ct/commands/updatecommandstatus, /ct/commands/updatemultiple,
/gns/GlobalNotifyClient/ClientID(<id>) and /msg/updatechannelinfo answer 200 with "{}"; a test
scripts a route on the path to make one fail. Every request is recorded as usual.
"""

import time

from endpoints import endpoint


def resolve_time(value):
    if isinstance(value, str) and value.startswith("now"):
        return int(time.time()) + int(value[3:] or 0)
    return value


@endpoint("/ct/Commands/Pending/Next/", method="GET", prefix=True)
def pending(request, sim):
    with sim.lock:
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


endpoint("/ct/commands/updatecommandstatus", method="POST")(accepted)
endpoint("/ct/commands/updatemultiple", method="POST")(accepted)
endpoint("/gns/GlobalNotifyClient/ClientID(", method="POST", prefix=True)(accepted)
endpoint("/msg/updatechannelinfo", method="POST")(accepted)
