#!/usr/bin/env python3
"""Writes the signature-validation library's embedded store table as a C++ source file.

Usage: make-store-table.py <out.cpp> <header> <function> [--store <name> <flags> [<certificate file>...]]...

Each store is written in the order given, with its certificates as serialized store elements
(the certificate property alone). Certificate files are PEM or DER. The function, declared in
<header>, returns the table and its size.
"""
import base64
import re
import struct
import sys

NAME_UNITS = 30
ELEMENT_FIELD = 2048
CERT_PROPERTY = 32  # the encoded certificate
X509_ENCODING = 1


def read_certificate(path):
    data = open(path, "rb").read()
    match = re.search(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", data, re.S)
    return base64.b64decode(b"".join(match.group(1).split())) if match else data


def element(der):
    return struct.pack("<III", CERT_PROPERTY, X509_ENCODING, len(der)) + der


def parse(args):
    stores = []
    i = 0
    while i < len(args):
        if args[i] != "--store" or i + 2 >= len(args):
            sys.exit("make-store-table: expected --store <name> <flags> [<file>...]")
        name, flags = args[i + 1], int(args[i + 2], 0)
        i += 3
        files = []
        while i < len(args) and args[i] != "--store":
            if args[i]:
                files.append(args[i])
            i += 1
        stores.append((name, flags, files))
    return stores


def table(stores):
    body = b""
    for name, flags, files in stores:
        units = name.encode("utf-16-le")
        if len(units) > NAME_UNITS * 2:
            sys.exit(f"make-store-table: store name longer than {NAME_UNITS} units: {name}")
        body += units.ljust(NAME_UNITS * 2, b"\0") + struct.pack("<II", flags, len(files))
        for path in files:
            item = element(read_certificate(path))
            if len(item) > ELEMENT_FIELD:
                sys.exit(f"make-store-table: {path} does not fit a {ELEMENT_FIELD}-byte field")
            body += struct.pack("<I", len(item)) + item.ljust(ELEMENT_FIELD, b"\0")
    return struct.pack("<III", 1, 12 + len(body), len(stores)) + body


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    out, header, function = sys.argv[1], sys.argv[2], sys.argv[3]
    data = table(parse(sys.argv[4:]))
    rows = [", ".join(f"0x{b:02X}" for b in data[i:i + 16]) for i in range(0, len(data), 16)]
    text = (
        "// Written by tools/make-store-table.py from the build settings.\n"
        "#include <cstddef>\n#include <cstdint>\n\n"
        f"#include \"{header}\"\n\n"
        "namespace validation {\nnamespace {\n\n"
        "alignas(4) const uint8_t kTable[] = {\n    " + ",\n    ".join(rows) + "};\n\n"
        "}  // namespace\n\n"
        f"const uint8_t* {function}(size_t* size)\n{{\n    *size = sizeof kTable;\n    return kTable;\n}}\n\n"
        "}  // namespace validation\n")
    try:
        if open(out).read() == text:
            return
    except OSError:
        pass
    open(out, "w").write(text)


main()
