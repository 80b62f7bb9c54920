"""Built-in endpoints of the cloud simulator, one module per cloud service.

A module in this folder registers its paths with the decorator below; it is imported
automatically. A handler takes (request, simulator) and returns an answer in the same form as a
scripted one (see ../README.md). A path the test scripted wins over a built-in endpoint.

    from endpoints import endpoint

    @endpoint("/applicationurls", method="POST")
    def application_urls(request, sim):
        return {"status": 200, "json": {...}}
"""

import importlib
import pkgutil

_REGISTRY = {}


def endpoint(path, method=None):
    def register(handler):
        _REGISTRY[(method, path)] = handler
        return handler
    return register


def find(method, path):
    return _REGISTRY.get((method, path)) or _REGISTRY.get((None, path))


for _module in pkgutil.iter_modules(__path__):
    importlib.import_module(__name__ + "." + _module.name)
