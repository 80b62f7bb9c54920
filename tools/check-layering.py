#!/usr/bin/env python3
"""Checks that the service's libraries include each other in one direction only.

Every source folder has a place in LAYERS, lowest first. A file may include headers of its own
folder and of folders listed before it; a lower layer reaches a higher one only through an
interface declared in service/src/base. A folder missing from the table is an error, so that a
new subsystem gets its place on purpose. Layers do not nest, and no two folders hold a source file of
the same name, so every include names exactly one folder.

Usage: check-layering.py [project root]
"""
import os
import re
import sys

# (folder of the sources, the include prefix that names its headers), lowest layer first.
LAYERS = [
    ("service/Logging", "Logging/"),
    ("service/src/moduletrust", "moduletrust/"),
    # The signature-validation library: its portable readers in validation/core, the platform
    # side in validation/platform.
    ("validation", "validation/"),
    ("idl", "idl/"),
    ("service/src/base", "base/"),
    ("service/etwlogging", "etwlogging/"),
    # The message-bus library logs through the ETW logging library; the service reaches it only
    # through its one interface header.
    ("msgbus", "msgbus/"),
    # The log-controller library, with its registry watcher in logcontroller/Registry.
    ("logcontroller", "logcontroller/"),
    ("service/src/telemetrysession", "telemetrysession/"),
    ("service/src/jsonlookup", "jsonlookup/"),
    ("service/src/util", "util/"),
    ("service/src/storage", "storage/"),
    ("service/src/runtime", "runtime/"),
    ("service/src/network", "network/"),
    ("service/src/security", "security/"),
    ("service/src/policydata", "policydata/"),
    ("service/src/web", "web/"),
    ("service/SharedWithQELSparrow", "SharedWithQELSparrow/"),
    ("service/src/callback", "callback/"),
    ("service/src/discovery", "discovery/"),
    ("service/src/policy", "policy/"),
    ("service/src/enrollment", "enrollment/"),
    ("service/src/contextenroll", "contextenroll/"),
    ("service/telemetry", "telemetry/"),
    ("service/src/analytics", "analytics/"),
    ("service/src/scheduler", "scheduler/"),
    ("service/src/messaging", "messaging/"),
    ("service/msgsdk", "msgsdk/"),
    ("service/src/cdc", "cdc/"),
    ("service/src/homenetwork", "homenetwork/"),
    ("service/src/FT", "FT/"),
    ("service/coresdk", "coresdk/"),
    ("service/qelmodule", "qelmodule/"),
    ("service/src/com", "com/"),
    ("service/src/core", "core/"),
    ("service/src/dll", "dll/"),
    ("host", "host/"),
    ("clientapi", "clientapi/"),
    ("coreps", "coreps/"),
    ("installer", "installer/"),
]
SOURCE_ROOTS = ["service", "msgbus", "host", "clientapi", "coreps", "logcontroller", "validation", "installer"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of_file(path):
    best = None
    for rank, (folder, _) in enumerate(LAYERS):
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(LAYERS[best][0]):
                best = rank
    return best


def layer_of_include(include):
    best = None
    for rank, (_, prefix) in enumerate(LAYERS):
        if include.startswith(prefix):
            if best is None or len(prefix) > len(LAYERS[best][1]):
                best = rank
    return best


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = []
    # A folder inside another layer's folder would make the two one folder to a reader.
    for outer, _ in LAYERS:
        for inner, _ in LAYERS:
            if inner != outer and inner.startswith(outer + "/"):
                faults.append(f"{inner}: a layer inside the folder of {outer}")
    seen = {}
    for top in SOURCE_ROOTS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".h", ".hpp", ".cpp", ".c", ".idl")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                # One name, one file: a header name shared by two folders reads as either.
                if name in seen and os.path.dirname(seen[name]) != os.path.dirname(path):
                    faults.append(f"{path}: the same file name as {seen[name]}")
                seen.setdefault(name, path)
                own = layer_of_file(path)
                if own is None:
                    faults.append(f"{path}: its folder has no place in the layer table of {__file__}")
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for include in INCLUDE.findall(text):
                    if "/" not in include:
                        if not os.path.exists(os.path.join(root, os.path.dirname(path), include)):
                            faults.append(f"{path}: \"{include}\" does not name its folder")
                        continue
                    other = layer_of_include(include)
                    if other is None or other <= own:
                        continue
                    faults.append(f"{path}: includes \"{include}\" of {LAYERS[other][0]}, a higher layer "
                                  f"than {LAYERS[own][0]}")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} layering fault(s)" if faults else "layering: every include points downward")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
