"""Basic enrollment ("QEL_Basic_Enroll"): "/SyncClientId" and "/RegisterOffline".

A small enrollment server: it hands out client ids and nonces, rotates the nonce on every sync
(the device must present the current nonce among its "prev_nonce" entries), answers "CE_1013" for an
offline-made id it has not registered yet, and registers such ids through "/RegisterOffline".

Switches (the `state` command, key "basicenroll", an object):
  "ttl_seconds"  lifetime of an issued identity (default 86400)
  "answer"       how a successful answer is spoiled: "malformed" (no JSON), "missing_nonce",
                 "ttl_text" ("12a4"), "ttl_digits" (ttl as a string of digits, which is valid),
                 "ttl_zero", "ttl_negative"
  "new_id"       true: every sync and registration hands out a new client id (a device-id change)
  "forget"       true: the server has lost every identity (known ids count as unknown)
The server's records are kept per simulator process.
"""

import json
import threading
import time
import uuid

from endpoints import endpoint

_lock = threading.Lock()
_clients = {}      # client id -> current nonce
_registered = set()


def _error(status, code, text):
    return {"status": status, "json": {"ErrorCode": code, "ErrorDesc": text}}


def _switches(sim):
    value = sim.state.get("basicenroll") or {}
    return value if isinstance(value, dict) else {}


def _is_offline_id(client_id):
    return len(client_id) == 45 and client_id[32] == "-" and client_id[-2:] == client_id[:2]


def _read(request):
    try:
        body = json.loads(request.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(body, dict):
        return None
    return {k: body.get(k) if isinstance(body.get(k), str) else "" for k in ("client_id", "next_nonce", "prev_nonce")}


def _answer(sim, client_id, nonce):
    switches = _switches(sim)
    ttl = int(time.time()) + int(switches.get("ttl_seconds", 86400))
    body = {"client_id": client_id, "nonce": nonce, "ttl": ttl}
    spoil = switches.get("answer")
    if spoil == "malformed":
        return {"status": 200, "body": "{\"client_id\": \"" + client_id + "\", ", "headers": [["Content-Type", "application/json"]]}
    if spoil == "missing_nonce":
        del body["nonce"]
    elif spoil == "ttl_text":
        body["ttl"] = "12a4"
    elif spoil == "ttl_digits":
        body["ttl"] = str(ttl)
    elif spoil == "ttl_zero":
        body["ttl"] = 0
    elif spoil == "ttl_negative":
        body["ttl"] = -ttl
    return {"status": 200, "json": body}


def _new_id():
    # The client-id form: 32 letters or digits, "-", 12 more. It ends in "SM", which its hexadecimal
    # first two characters never are, so it is never taken for an id the device made offline.
    return uuid.uuid4().hex.upper() + "-" + uuid.uuid4().hex.upper()[:10] + "SM"


@endpoint("/SyncClientId", method="POST")
def sync_client_id(request, sim):
    body = _read(request)
    if body is None:
        return _error(400, "CE_1001", "request body is not a JSON object")
    switches = _switches(sim)
    client_id = body["client_id"].strip()
    seen = [n for n in body["prev_nonce"].split(",") if n]
    with _lock:
        if switches.get("forget"):
            _clients.clear()
            _registered.clear()
        known = client_id in _clients
        if client_id and not known and _is_offline_id(client_id) and client_id not in _registered:
            return _error(400, "CE_1013", "client id was made offline and is not registered")
        if known and _clients[client_id] not in seen:
            return _error(401, "CE_1002", "the nonce presented is not the current one")
        if not client_id or not known or switches.get("new_id"):
            if known:
                del _clients[client_id]
            client_id = _new_id()
        nonce = str(uuid.uuid4())
        _clients[client_id] = nonce
    return _answer(sim, client_id, nonce)


@endpoint("/RegisterOffline", method="POST")
def register_offline(request, sim):
    body = _read(request)
    if body is None:
        return _error(400, "CE_1001", "request body is not a JSON object")
    client_id = body["client_id"].strip()
    if not _is_offline_id(client_id) or not body["next_nonce"].strip():
        return _error(400, "CE_1014", "not an offline client id")
    with _lock:
        if _switches(sim).get("new_id"):
            client_id = _new_id()
        _registered.add(body["client_id"].strip())
        nonce = str(uuid.uuid4())
        _clients[client_id] = nonce
    return _answer(sim, client_id, nonce)
