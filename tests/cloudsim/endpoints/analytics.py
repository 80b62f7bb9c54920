"""PostAnalyticsData of the two analytics upload services.

QEL_GenAnalytics answers on /PostAnalyticsData (its discovery URL has no path) and
QEL_DataAnalytics on /dataanalytics/PostAnalyticsData. Every request is recorded like any other
(headers and body). The state "analytics" scripts each service: {"QEL_DataAnalytics":
{"statuses": [200, 500, "cut"]}}: the n-th request to the service takes the n-th entry and the
last one repeats; "cut" drops the connection before answering. Without a script a service
accepts everything. The state "analytics_counts" holds how many requests each service got.
"""

from endpoints import endpoint

SERVICES = {
    "/PostAnalyticsData": "QEL_GenAnalytics",
    "/dataanalytics/PostAnalyticsData": "QEL_DataAnalytics",
}


def _answer(request, sim):
    service = SERVICES[request.route]
    with sim.lock:
        counts = sim.state.setdefault("analytics_counts", {})
        index = counts.get(service, 0)
        counts[service] = index + 1
        plan = (sim.state.get("analytics") or {}).get(service) or {}
    statuses = plan.get("statuses") or [200]
    status = statuses[min(index, len(statuses) - 1)]
    if status == "cut":
        return {"cut": "before_response"}
    status = int(status)
    if status >= 400:
        return {"status": status, "json": {"ErrorCode": str(status), "ErrorDesc": service + " refused the batch"}}
    return {"status": status, "json": {"status": "ok", "service": service,
                                       "count": request.header("event-count") or ""}}


for _path in SERVICES:
    endpoint(_path, method="POST")(_answer)
