"""Cloud-data services: the per-application data services, "CDC_DiscoveredDevice",
"CDC_UpdateDevice" and the generic-cache backends. Every request is recorded as usual; the answers
come from switches a test sets with the `state` command:

- "cdc_data": object, service path name -> answer object (default {"ttl": "120", "data": "<name>"});
- "cdc_devices": object, network id -> list of devices for "/cdc/discovereddevice";
- "genericcache_body": text answered by "/genericcache/data" (default: an echo of query and body);
- "genericcache_max_age": seconds for its Cache-Control header (default 600; null: no header).
"""

import json

from endpoints import endpoint


def _json_body(request):
    try:
        return json.loads(request.body.decode("utf-8"))
    except ValueError:
        return None


def _data_service(name):
    def handler(request, sim):
        answers = sim.state.get("cdc_data") or {}
        return {"status": 200, "json": answers.get(name, {"ttl": "120", "data": name})}
    return handler


for _name in ("deepsecurity", "devicelist", "profile"):
    endpoint("/cdc/" + _name, method="POST")(_data_service(_name))


@endpoint("/cdc/discovereddevice", method="POST")
def discovered_device(request, sim):
    body = _json_body(request)
    if not isinstance(body, dict) or not body.get("ClientId"):
        return {"status": 400, "json": {"ErrorCode": 400, "ErrorDesc": "ClientId missing"}}
    devices = sim.state.get("cdc_devices") or {}
    listed = []
    for network in body.get("NetworkIds") or []:
        listed.extend(devices.get(network, []))
    return {"status": 200, "json": {"ttl": "30", "devices": listed}}


@endpoint("/cdc/updatedevice", method="POST")
def update_device(request, sim):
    body = _json_body(request)
    if not isinstance(body, dict) or "device_list" not in body or "network_list" not in body:
        return {"status": 400, "json": {"ErrorCode": 400, "ErrorDesc": "not an upload document"}}
    return {"status": 200, "json": {"result": "ok", "devices": len(body["device_list"]),
                                    "networks": len(body["network_list"])}}


@endpoint("/genericcache/data")
def generic_cache(request, sim):
    body = sim.state.get("genericcache_body")
    if body is None:
        body = json.dumps({"method": request.method, "query": request.query,
                           "body": request.body.decode("utf-8", errors="replace")}, separators=(",", ":"))
    answer = {"status": 200, "body": body, "headers": [["Content-Type", "application/json"]]}
    max_age = sim.state.get("genericcache_max_age", 600)
    if max_age is not None:
        answer["max_age"] = max_age
    return answer
