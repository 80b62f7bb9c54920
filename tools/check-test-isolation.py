#!/usr/bin/env python3
"""Checks that no test program writes a fixed registry key beside other test processes.

ctest runs every case of every test program as a process of its own, side by side, in one Wine
prefix (tests/CMakeLists.txt). A test source that writes or deletes a key under HKLM or HKCU named
by a fixed text (a string literal, or a name the file gives one) must therefore belong to a
program that keeps such writes apart: RUN_SERIAL, CLOUD_NAMES or a RESOURCE_LOCK (its cases run
one at a time, apart from the programs sharing the lock), or PRIVATE_MACHINE_KEY (each case's HKLM
is a scratch key of its own). A file whose cases redirect HKLM themselves (RedirectedMachineKey)
passes for HKLM.

This catches the plain form only, in the program's own source files: a key built at run time, one
written by a helper header or by the code under test, is for the reviewer, as is every other kind
of machine-wide state the rule in tests/CMakeLists.txt names.

Usage: check-test-isolation.py [project root]
"""
import os
import re
import sys

GUARDS = ("RUN_SERIAL", "CLOUD_NAMES", "PRIVATE_MACHINE_KEY", "RESOURCE_LOCK")

# A call that creates, sets or deletes under HKLM or HKCU; the path is its second argument.
WRITE_CALL = re.compile(
    r"\b(RegCreateKeyExW|RegCreateKeyW|RegSetKeyValueW|RegDeleteKeyValueW|RegDeleteTreeW|RegDeleteKeyW|"
    r"RegDeleteKeyExW|SHDeleteKeyW|Create|RecurseDeleteKey|DeleteKeyTree)\s*\("
    r"\s*(HKEY_LOCAL_MACHINE|HKEY_CURRENT_USER)\s*,\s*"
    r"(L\"(?:[^\"\\]|\\.)*\"|[A-Za-z_][A-Za-z0-9_]*)\s*[,)]")
# The service's helpers write under HKLM by their first argument.
HELPER_WRITE = re.compile(
    r"\bregutils::Write(?:String|Dword)\s*\(\s*(L\"(?:[^\"\\]|\\.)*\"|[A-Za-z_][A-Za-z0-9_]*)\s*,")
# A name given a whole literal ("kKey[] = L\"...\";", "path = L\"...\";"), not one built from it.
CONSTANT = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)(?:\[\])?\s*=\s*(L\"(?:[^\"\\]|\\.)*\")\s*;")
ADD_GTEST = re.compile(r"qel_add_gtest\(([^)]*)\)", re.S)


def programs(root):
    tests = os.path.join(root, "tests")
    for folder, dirs, files in os.walk(tests):
        dirs[:] = sorted(d for d in dirs if d != "fuzz")
        if "CMakeLists.txt" not in files:
            continue
        text = open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8").read()
        text = re.sub(r"#[^\n]*", "", text)
        for call in ADD_GTEST.finditer(text):
            words = call.group(1).split()
            sources = [os.path.join(folder, w) for w in words[1:] if w.endswith(".cpp") and "$" not in w]
            yield words[0], any(w in GUARDS for w in words[1:]), sources


def fixed_writes(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    redirected = "RedirectedMachineKey" in text  # HKLM of those cases is a scratch key of their own
    constants = dict(CONSTANT.findall(text))
    found = []
    calls = [(m, m.group(2), m.group(3)) for m in WRITE_CALL.finditer(text)]
    calls += [(m, "HKEY_LOCAL_MACHINE", m.group(1)) for m in HELPER_WRITE.finditer(text)]
    for match, root, key in calls:
        literal = key if key.startswith("L\"") else constants.get(key)
        if literal and not (redirected and root == "HKEY_LOCAL_MACHINE"):
            line = text.count("\n", 0, match.start()) + 1
            found.append((line, root, literal))
    return sorted(found)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    failures = []
    for name, guarded, sources in programs(root):
        if guarded:
            continue
        for source in sources:
            for line, key_root, literal in fixed_writes(source):
                failures.append(f"{os.path.relpath(source, root)}:{line}: {name} writes {key_root} {literal} "
                                "with no lock, RUN_SERIAL or PRIVATE_MACHINE_KEY")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
