#!/usr/bin/env python3
"""Checks a built PE file's machine type, the names it exports and the libraries it imports, for
files the tests cannot load (the 32-bit deliverable: the Wine here has no 32-bit half) and for
libraries that must bind some of their system libraries at run time only.

Usage: check-pe.py [--refuse-imports=<name>,...] <file> <machine: i386|amd64> <export name>...
The file must export exactly the given names, by name and undecorated, and import none of the
refused libraries (names without ".dll", any case).
"""
import struct
import sys

MACHINES = {"i386": 0x014C, "amd64": 0x8664}


def read_pe(data, pe):
    (machine,) = struct.unpack_from("<H", data, pe + 4)
    (sections, _, _, _, optional_size) = struct.unpack_from("<HIIIH", data, pe + 6)
    optional = pe + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    directories = optional + (96 if magic == 0x10B else 112)
    (export_rva, _) = struct.unpack_from("<II", data, directories)
    table = optional + optional_size
    spans = []
    for i in range(sections):
        (vsize, vaddr, rawsize, rawptr) = struct.unpack_from("<IIII", data, table + i * 40 + 8)
        spans.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(rva):
        for vaddr, size, rawptr in spans:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + rawptr
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def text(rva):
        start = offset(rva)
        return data[start:data.index(b"\0", start)].decode("ascii")

    names = []
    if export_rva != 0:
        directory = offset(export_rva)
        (count, names_rva) = struct.unpack_from("<I4xI", data, directory + 24)
        for i in range(count):
            (name_rva,) = struct.unpack_from("<I", data, offset(names_rva) + 4 * i)
            names.append(text(name_rva))
    (import_rva, _) = struct.unpack_from("<II", data, directories + 8)
    imports = []
    if import_rva != 0:
        descriptor = offset(import_rva)
        while True:
            (library_rva,) = struct.unpack_from("<I", data, descriptor + 12)
            if library_rva == 0:
                break
            imports.append(text(library_rva))
            descriptor += 20
    return machine, names, imports


def library_name(name):
    name = name.lower()
    return name[:-4] if name.endswith(".dll") else name


def main():
    args = sys.argv[1:]
    refused = set()
    while args and args[0].startswith("--refuse-imports="):
        refused |= {library_name(n) for n in args.pop(0).split("=", 1)[1].split(",") if n}
    if len(args) < 2 or args[1] not in MACHINES:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, machine_name, expected = args[0], args[1], sorted(args[2:])
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        print(f"{path}: not a PE file")
        return 1
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        print(f"{path}: not a PE file")
        return 1
    machine, names, imports = read_pe(data, pe)
    faults = []
    if machine != MACHINES[machine_name]:
        faults.append(f"machine type {machine:#06x}, expected {MACHINES[machine_name]:#06x} ({machine_name})")
    if sorted(names) != expected:
        faults.append(f"exports {sorted(names)}, expected {expected}")
    forbidden = sorted(i for i in imports if library_name(i) in refused)
    if forbidden:
        faults.append(f"imports {', '.join(forbidden)}, which it must bind at run time")
    for fault in faults:
        print(f"{path}: {fault}")
    if not faults:
        print(f"{path}: {machine_name}, exports {', '.join(expected)}; imports {', '.join(imports)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
