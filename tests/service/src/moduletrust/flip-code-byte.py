#!/usr/bin/env python3
"""Changes one byte of a signed PE file's code in place, the middle byte of its first section's raw
data: the file still loads as an image, but its signature no longer holds.

Usage: flip-code-byte.py <file>
"""
import struct
import sys

path = sys.argv[1]
data = bytearray(open(path, "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
optional = struct.unpack_from("<H", data, pe + 20)[0]
raw_size, raw_pointer = struct.unpack_from("<II", data, pe + 24 + optional + 16)
data[raw_pointer + raw_size // 2] ^= 0xFF
open(path, "wb").write(bytes(data))
