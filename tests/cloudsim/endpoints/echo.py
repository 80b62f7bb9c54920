"""/echo: answers with what it received, as JSON; for tests of the request side."""

from endpoints import endpoint


@endpoint("/echo")
def echo(request, sim):
    return {"status": 200, "json": {
        "method": request.method,
        "path": request.path,
        "query": request.query,
        "headers": [[n, v] for n, v in request.headers],
        "body": request.body.decode("utf-8", errors="replace"),
    }}
