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
_PREFIXES = []  # (method, prefix, handler), for paths that carry ids
_COMMANDS = {}


def endpoint(path, method=None, prefix=False):
    """`prefix`: the handler serves every path that starts with `path`."""
    def register(handler):
        if prefix:
            _PREFIXES.append((method, path, handler))
        else:
            _REGISTRY[(method, path)] = handler
        return handler
    return register


def command(name):
    """A control command of an endpoint module: handler(cmd, simulator) -> reply object."""
    def register(handler):
        _COMMANDS[name] = handler
        return handler
    return register


def find(method, path):
    handler = _REGISTRY.get((method, path)) or _REGISTRY.get((None, path))
    if handler:
        return handler
    for m, p, h in _PREFIXES:
        if m in (None, method) and path.startswith(p):
            return h
    return None


def find_command(name):
    return _COMMANDS.get(name)


for _module in pkgutil.iter_modules(__path__):
    importlib.import_module(__name__ + "." + _module.name)
