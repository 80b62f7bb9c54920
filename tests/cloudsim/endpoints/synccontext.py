"""Context enrollment ("QEL_Context_Enroll"): "/SyncContext".

Takes any JSON object and answers 200 with an empty object; the body is recorded with every other
request. Switch (the `state` command, key "synccontext", an object): "status" answers that status
instead, with an error body.
"""

import json

from endpoints import endpoint


@endpoint("/SyncContext", method="POST")
def sync_context(request, sim):
    switches = sim.state.get("synccontext") or {}
    status = switches.get("status") if isinstance(switches, dict) else None
    if isinstance(status, int) and status != 200:
        return {"status": status, "json": {"ErrorCode": "CE_5000", "ErrorDesc": "refused"}}
    try:
        body = json.loads(request.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        body = None
    if not isinstance(body, dict):
        return {"status": 400, "json": {"ErrorCode": "CE_1001", "ErrorDesc": "request body is not a JSON object"}}
    return {"status": 200, "json": {}}
