"""/applicationurls: the discovery service, answering from what the test put into the state
"applicationurls" (see ../README.md).

The request must be a discovery request document: a JSON object whose "app_list" holds exactly one
application with a non-empty "application_id", an "op" of get, add, upd or reset, and the texts
"locale", "client_id", "nonce", "sdk_version" and "env"; anything else gets 400. A request whose
client id and nonce differ from the scripted device, or one of the next "mismatch" requests, gets
the server's code 1007 ("device_id/nonce mismatch").
"""

import json
import time

from endpoints import command, endpoint

CORE_APP = "e4924ad0-c513-11e3-be43-ef8523d0c858"
# Every service a fresh service reaches first, at the cloud's names.
CLOUD_SERVICES = [
    ("QEL_Basic_Enroll", "https://enroll.qelcloud.com/"),
    ("QEL_Context_Enroll", "https://context.qelcloud.com/"),
    ("QEL_Policy", "https://policy.qelcloud.com/"),
    ("QEL_Policy_Orch", "https://policyorch.qelcloud.com/orch/"),
    ("QEL_Custom_Policy", "https://policy.qelcloud.com/"),
    ("QEL_MSG", "https://msg.qelcloud.com/"),
    ("QEL_GenAnalytics", "https://analytics.qelcloud.com/"),
    ("QEL_DataAnalytics", "https://dataanalytics.qelcloud.com/"),
]

# With "messaging": the command tracker, the push channel's name service and the notification
# and messaging services too, at the cloud's names and the paths the simulator serves them under.
MESSAGING_SERVICES = [
    ("QEL_CommandTracker", "https://msg.qelcloud.com/ct/"),
    ("QEL_LNS", "https://lns.qelcloud.com/lns/"),
    ("QEL_GNS", "https://msg.qelcloud.com/gns/"),
    ("QEL_MSG", "https://msg.qelcloud.com/msg/"),
]
MESSAGING_STREAM_SERVER = "https://msg.qelcloud.com/ls/"

OPERATIONS = ("get", "add", "upd", "reset")
TEXT_MEMBERS = ("locale", "client_id", "nonce", "op", "sdk_version", "env")


def failure(status, code, description):
    return {"status": status, "json": {"ErrorCode": code, "ErrorDesc": description}}


def read_request(body):
    """The request document, or None and what is wrong with it."""
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None, "the body is no JSON text"
    if not isinstance(doc, dict):
        return None, "the body is no JSON object"
    apps = doc.get("app_list")
    if not isinstance(apps, list) or len(apps) != 1 or not isinstance(apps[0], dict):
        return None, "app_list must hold exactly one application"
    app_id = apps[0].get("application_id")
    if not isinstance(app_id, str) or not app_id:
        return None, "the application has no application_id"
    for name in TEXT_MEMBERS:
        if not isinstance(doc.get(name), str):
            return None, "the member %s is missing or no text" % name
    if doc["op"].lower() not in OPERATIONS:
        return None, "unknown op %r" % doc["op"]
    params = apps[0].get("routing_params", {})
    if not isinstance(params, dict) or not all(isinstance(v, str) for v in params.values()):
        return None, "routing_params must be an object of texts"
    return doc, None


@endpoint("/applicationurls", method="POST")
def application_urls(request, sim):
    with sim.lock:
        script = sim.state.get("applicationurls")
        if not isinstance(script, dict):
            return failure(404, "404", "no discovery answer scripted")
        doc, problem = read_request(request.body)
        if problem:
            return failure(400, "400", problem)
        mismatch_status = int(script.get("mismatch_status", 400))
        if int(script.get("mismatch", 0)) > 0:
            script["mismatch"] = int(script["mismatch"]) - 1
            return failure(mismatch_status, "1007", "device_id/nonce mismatch")
        device = script.get("device")
        if isinstance(device, dict) and (doc["client_id"], doc["nonce"]) != (device.get("client_id", ""),
                                                                             device.get("nonce", "")):
            return failure(mismatch_status, "1007", "device_id/nonce mismatch")

        app_id = doc["app_list"][0]["application_id"]
        answer = {"status": int(script.get("status", 200))}
        if "body" in script:
            answer["body"] = script["body"]
        else:
            value = script.get("answers", {}).get(app_id, script.get("answer"))
            if value is None:
                return failure(404, "404", "no discovery answer scripted for " + app_id)
            answer["json"] = value
        for name in ("etag", "max_age", "delay_ms", "cut", "close"):
            if name in script:
                answer[name] = script[name]
        return answer


@command("cloud_discovery")
def cloud_discovery(cmd, sim):
    """Scripts the core application's answer naming every service at the cloud's names, valid for
    a day; replies with how many services it names. With "messaging": true the messaging services
    as well (QEL_MSG moves to .../msg/), and the name service lists the streaming server."""
    services = dict(CLOUD_SERVICES)
    if cmd.get("messaging"):
        services.update(MESSAGING_SERVICES)
    urls = [{"service_name": name, "primary_url": url, "secondary_url": None, "refresh_type": "",
             "additional_params": {"retry_type": "", "http_method": "POST", "randomize": "false"}}
            for name, url in services.items()]
    entry = {"application_id": CORE_APP, "ttl": str(int(time.time()) + 86400), "profile_status": "active",
             "urls": urls}
    with sim.lock:
        sim.state["applicationurls"] = {"status": 200, "answer": [entry]}
        if cmd.get("messaging"):
            sim.state["ls_servers"] = [MESSAGING_STREAM_SERVER]
    return {"ok": True, "services": len(urls)}
