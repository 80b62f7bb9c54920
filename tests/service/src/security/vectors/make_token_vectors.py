#!/usr/bin/env python3
"""Expected request security tokens for TvSecurityContextTest.cpp, computed on the build host
independently of the code under test: SHA-256, PBKDF2-HMAC-SHA1 and Base64 from Python's standard
library, AES-256-CBC with PKCS#7 padding from the OpenSSL command line.

Run it to print the vectors; the test holds the same inputs and the printed outputs."""
import base64
import datetime
import hashlib
import struct
import subprocess

APP_KEY = "5FB07A93C61E2D48B0C97E13A5D4F620"
SHARED_KEY = "Wq3Lr8Tz0XpKd5Hy2Gm9Va7Ns4Ju1Fc6Eb8Ro3Yk0Lk="
VENDOR_ID = "8943a890-c513-11e3-be43-ef8523d0c858"


def aes_cbc(key, iv, data):
    return subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
        input=data, capture_output=True, check=True).stdout


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest().upper()


def dates(ticks):
    if ticks is None:
        return "", ""
    seconds, millis = ticks // 10_000_000, (ticks // 10_000) % 1000
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    display = "%04d/%02d/%02d %02d:%02d:%02d.%03d" % (t.year, t.month, t.day, t.hour, t.minute, t.second, millis)
    signing = "%04d%03d$%02d#,%02d.%02d%02d-%02d" % (t.year, millis, t.month, t.day, t.hour, t.minute, t.second)
    return display, signing


def derive(password, salt, iterations, length):
    return hashlib.pbkdf2_hmac("sha1", password.encode("utf-8"), salt, max(iterations, 1), length)


class Random:
    """The bytes a test hands out, in order."""

    def __init__(self, data):
        self.data = bytearray(data)

    def take(self, n):
        out, self.data = bytes(self.data[:n]), self.data[n:]
        assert len(out) == n, "the case gives too few random bytes"
        return out


def message_id(rnd):
    a, b, c, d = struct.unpack("<4I", rnd.take(16))
    b = (b & ~0xF000 & 0xFFFFFFFF) | 0x4000
    c = (c & 0x3FFFFFFF) | 0x80000000
    return "".join(("%x" % v).rjust(8, "G") for v in (a, b, c, d))


def padding(rnd, count):
    out = ""
    for _ in range(max(count, 0)):
        while True:
            byte = rnd.take(1)[0]
            if byte < 240:
                break
        out += chr(byte % 24 + 48)
    return out


def new_api(app_key, shared_key, method, body, iterations, pad, deterministic,
            machine="", ip="", client_id="", ticks=None, random_bytes=b""):
    rnd = Random(random_bytes)
    if deterministic:
        machine = ip = client_id = ""
        ticks = None
    _, signing_date = dates(ticks)
    msg_unique_id = "W@" + app_key + "-" + ("" if deterministic else message_id(rnd))
    body_hash = sha256_hex(body) if body else ""
    signing = machine + signing_date + ip + app_key + shared_key + method + msg_unique_id + client_id + body_hash
    signature = base64.b64encode(sha256_hex(signing).encode("ascii")).decode()
    members = [("MachineName", machine), ("RequestDate", signing_date), ("IPAddress", ip),
               ("MsgUniqueId", msg_unique_id), ("HttpMethod", method), ("ClientId", client_id),
               ("SignatureHash", signature)]
    json = "{" + ",".join('"%s":"%s"' % m for m in members) + "}"
    salt = app_key.encode("utf-8")[:12]
    key = derive(app_key, salt, iterations, 32)
    iv = derive(shared_key, salt, iterations, 16)
    inner = base64.b64encode(aes_cbc(key, iv, json.encode("utf-8"))).decode()
    if not deterministic:
        inner += padding(rnd, pad)
    return json, base64.b64encode(inner.encode("ascii")).decode()


def old_api(app_key, shared_key, vendor, method, body, machine, ip, ticks, random_bytes):
    display, signing_date = dates(ticks)
    signing = machine + signing_date + ip + app_key + shared_key + method + body + vendor
    value = struct.unpack("<H", random_bytes[:2])[0] & 0x7FFF
    plaintext = (sha256_hex(signing) + "%06d" % value).encode("ascii")
    assert len(plaintext) == 70
    salt = app_key.encode("utf-8")[:12]
    cipher = aes_cbc(derive(app_key, salt, 1000, 32), derive(shared_key, salt, 1000, 16), plaintext)
    assert len(cipher) == 80
    token = base64.b64encode(cipher).decode()
    assert len(token) == 108
    return display, plaintext.decode(), token


TICKS_A = 17096221890120000  # 2024-03-05 07:03:09.012 UTC
TICKS_B = 9466848000000000   # 2000-01-01 00:00:00.000 UTC
MSG_BYTES = bytes.fromhex("cdab0000" "78563412" "ffffffff" "01000000")
PAD_BYTES = bytes([0, 23, 24, 0xF5, 47, 0xEF, 100])

NEW = [
    ("N1 checksum", dict(app_key=APP_KEY, shared_key=SHARED_KEY, method="device-1.nonce-1", body=SHARED_KEY,
                         iterations=1000, pad=6, deterministic=True)),
    ("N2 deterministic POST", dict(app_key=APP_KEY, shared_key=SHARED_KEY, method="POST", body='{"k":"v"}',
                                   iterations=1200, pad=6, deterministic=True)),
    ("N3 deterministic empty body", dict(app_key="ABCDEFGHIJKL", shared_key="s", method="GET", body="",
                                         iterations=1000, pad=0, deterministic=True)),
    ("N4 live", dict(app_key=APP_KEY, shared_key=SHARED_KEY, method="POST", body='{"a":1}', iterations=1000, pad=6,
                     deterministic=False, machine="TESTPC", ip="192.0.2.10", client_id="client-42", ticks=TICKS_A,
                     random_bytes=MSG_BYTES + PAD_BYTES)),
    ("N5 live no padding", dict(app_key=APP_KEY, shared_key=SHARED_KEY, method="GET", body="", iterations=999, pad=-1,
                                deterministic=False, machine="PC-\u00e9", ip="", client_id="", ticks=TICKS_B,
                                random_bytes=bytes(range(16)))),
]

OLD = [
    ("O1 type 1 version v1", dict(app_key=APP_KEY, shared_key=SHARED_KEY, vendor=VENDOR_ID, method="POST",
                                  body='{"a":1}', machine="TESTPC", ip="192.0.2.10", ticks=TICKS_A,
                                  random_bytes=bytes([0x39, 0x30]))),
    ("O2 no type", dict(app_key=APP_KEY, shared_key=SHARED_KEY, vendor=VENDOR_ID, method="GET", body="",
                        machine="TESTPC", ip="192.0.2.10", ticks=TICKS_B, random_bytes=bytes([0xFF, 0xFF]))),
    ("O3 no IPv4", dict(app_key="ABCDEFGHIJKLMNOP", shared_key="shared", vendor="", method="PUT", body="x",
                        machine="M", ip="", ticks=TICKS_A, random_bytes=bytes([7, 0]))),
]

if __name__ == "__main__":
    for name, case in NEW:
        json, token = new_api(**case)
        print(name)
        print("  json :", json)
        print("  ac   :", token)
    for name, case in OLD:
        display, plaintext, token = old_api(**case)
        print(name)
        print("  date :", display)
        print("  plain:", plaintext)
        print("  token:", token)
