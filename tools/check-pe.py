#!/usr/bin/env python3
"""Checks a built PE file's machine type and the names it exports, for files the tests cannot load
(the 32-bit deliverable: the Wine here has no 32-bit half).

Usage: check-pe.py <file> <machine: i386|amd64> <export name>...
The file must export exactly the given names, by name and undecorated.
"""
import struct
import sys

MACHINES = {"i386": 0x014C, "amd64": 0x8664}


def read_exports(data, pe):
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

    if export_rva == 0:
        return machine, []
    directory = offset(export_rva)
    (count, names_rva) = struct.unpack_from("<I4xI", data, directory + 24)
    names = []
    for i in range(count):
        (name_rva,) = struct.unpack_from("<I", data, offset(names_rva) + 4 * i)
        start = offset(name_rva)
        names.append(data[start:data.index(b"\0", start)].decode("ascii"))
    return machine, names


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in MACHINES:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, machine_name, expected = sys.argv[1], sys.argv[2], sorted(sys.argv[3:])
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        print(f"{path}: not a PE file")
        return 1
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        print(f"{path}: not a PE file")
        return 1
    machine, names = read_exports(data, pe)
    faults = []
    if machine != MACHINES[machine_name]:
        faults.append(f"machine type {machine:#06x}, expected {MACHINES[machine_name]:#06x} ({machine_name})")
    if sorted(names) != expected:
        faults.append(f"exports {sorted(names)}, expected {expected}")
    for fault in faults:
        print(f"{path}: {fault}")
    if not faults:
        print(f"{path}: {machine_name}, exports {', '.join(expected)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
