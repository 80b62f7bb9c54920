"""The policy services: "Policy/GetConfig" of QEL_Policy (at /) and QEL_Policy_Orch (at /orch/), and
"Policy/GetCustomConfig" of QEL_Custom_Policy.

A test puts the cloud's policies into the simulator state:

    "policies": {"<app_id>": {"policy": {...} or "text", "etag": "\"e1\"", "max_age": 600,
                              "status": 200, "headers": [["Name", "value"]]}}
    "custompolicies": {"<app_id>|<category>": {"config": "text", ...the same members}}

The request body names the application ("app_id") and, for custom policies, the category
("additional_info" member "category"). An application (or pair) the state lacks gets 404; an entry
with another status gets that status with an error body; an If-None-Match equal to the entry's etag
gets 304. Every entry member is optional except the policy (or config) of a 2xx answer.
"""

import json

from endpoints import command, endpoint

CORE_APP = "e4924ad0-c513-11e3-be43-ef8523d0c858"
KRV_APP = "d2a94b5c-2ddd-4917-b9ab-c4c01fcc4a43"


def _error(status, code, text):
    return {"status": status, "json": {"ErrorCode": code, "ErrorDesc": text}}


def _params(request):
    try:
        params = json.loads(request.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return params if isinstance(params, dict) else None


def _answer(entry, body_text):
    status = int(entry.get("status", 200))
    if status < 200 or status > 299:
        return _error(status, str(status), entry.get("error", "policy service failure"))
    answer = {"status": status, "headers": [list(h) for h in entry.get("headers", [])], "body": body_text}
    if not any(h[0].lower() == "content-type" for h in answer["headers"]):
        answer["headers"].append(["Content-Type", "application/json; charset=utf-8"])
    if entry.get("etag") is not None:
        answer["etag"] = entry["etag"]
    if entry.get("max_age") is not None:
        answer["max_age"] = int(entry["max_age"])
    return answer


def _text(value):
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def get_config(request, sim):
    params = _params(request)
    if params is None:
        return _error(400, "400", "request body is not a JSON object")
    with sim.lock:
        entry = (sim.state.get("policies") or {}).get(params.get("app_id", ""))
    if entry is None:
        return _error(404, "404", "no policy for app_id " + str(params.get("app_id")))
    return _answer(entry, _text(entry.get("policy", "")))


endpoint("/Policy/GetConfig", method="POST")(get_config)
endpoint("/orch/Policy/GetConfig", method="POST")(get_config)


@endpoint("/Policy/GetCustomConfig", method="POST")
def get_custom_config(request, sim):
    params = _params(request)
    if params is None:
        return _error(400, "400", "request body is not a JSON object")
    info = params.get("additional_info")
    category = info.get("category", "") if isinstance(info, dict) else ""
    key = "%s|%s" % (params.get("app_id", ""), category)
    with sim.lock:
        entry = (sim.state.get("custompolicies") or {}).get(key)
    if entry is None:
        return _error(404, "404", "no custom policy for " + key)
    return _answer(entry, _text(entry.get("config", "")))


@command("cloud_policies")
def cloud_policies(cmd, sim):
    """Scripts what the cloud serves a fresh device: the core application's policy, which turns on
    the service's own analytics (instrumentation, handed on by the telemetry SDK, exceptions and
    warnings, each uploaded to QEL_GenAnalytics every `upload_interval` seconds, 60 by default), and
    the KRV policy that other
    applications fall back to (asked for as "KRV" or by the KRV application's id). Replies with the
    application ids served."""
    interval = str(int(cmd.get("upload_interval", 60)))
    core = {"policy_id": "SIM_CORE", "policy_version": "1", "policy_general_settings": {
        "policy_expiry": "86400", "reportevent_flume": "2", "tel_uploadInterval": interval,
        "tel_fcaggregation_enabled": "1", "tel_components_flag": "default|2",
        "instru_event_enabled": "1", "instru_event_upload_interval": interval,
        "exception_event_enabled": "1", "exception_event_upload_interval": interval,
        "warning_event_enabled": "1", "warning_event_upload_interval": interval}}
    krv = {"policy_id": "SIM_KRV", "policy_version": "1", "policy_general_settings": {"policy_expiry": "86400"}}
    policies = {CORE_APP: {"policy": core, "etag": "\"core-1\""},
                KRV_APP: {"policy": krv, "etag": "\"krv-1\""},
                "KRV": {"policy": krv, "etag": "\"krv-1\""}}
    with sim.lock:
        sim.state["policies"] = policies
    return {"ok": True, "apps": sorted(policies)}
