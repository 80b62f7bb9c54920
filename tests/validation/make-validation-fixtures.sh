#!/usr/bin/env bash
# Makes the signed files the validation library's readers and hashing are tested on: one library
# signed with SHA-256, with SHA-1, with a nested SHA-1 signature behind the SHA-256 one, and with
# an RFC 3161 time stamp of a local time-stamping authority (no network involved).
# It also signs the library by the ZOV signer and by a signer under a forged root, makes a signed
# copy cut short and one with bytes after its certificate table, signs the benchmarks' image of
# about 10 MB, makes detached signatures over a small text by the build's signer and by a
# self-signed signer of its own, and lays out the stand-in driver link "vesmar.dll" in folders of
# its own: signed, unsigned, and none at all.
# Usage: make-validation-fixtures.sh <pki-dir> <out-dir> <fixture.dll> <large-fixture.dll> <vesmar.dll>
set -euo pipefail
pki=$1 out=$2 fixture=$3 large=$4 vesmar=$5
keys=$out/keys
mkdir -p "$keys"
if [ ! -f "$keys/done" ]; then
    openssl req -newkey rsa:2048 -nodes -keyout "$keys/tsa.key" -out "$keys/tsa.csr" \
        -subj "/CN=QEL Validation Time Stamping" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' \
        > "$keys/tsa.ext"
    openssl x509 -req -in "$keys/tsa.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
        -CAserial "$keys/ca.srl" -out "$keys/tsa.pem" -days 3650 -extfile "$keys/tsa.ext" 2>/dev/null
    cat "$keys/tsa.pem" "$pki/ca.pem" > "$keys/tsa-chain.pem"
    touch "$keys/done"
fi
if [ ! -f "$keys/other.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/other.key" -out "$keys/other.pem" -days 3650 \
        -subj "/CN=QEL Validation Other Signer" 2>/dev/null
fi
# A root made to pass for the build's: its subject, serial number and subject key identifier, with
# a key of its own. Its signer bears the build signer's name and names that key identifier as its
# authority's, so the chain built from the signature, which carries the forged root, links to it.
if [ ! -f "$keys/forged-cs.pem" ]; then
    key_id=$(openssl x509 -in "$pki/ca.pem" -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' ')
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/forged-ca.key" -out "$keys/forged-ca.pem" -days 3650 \
        -subj "$(openssl x509 -in "$pki/ca.pem" -noout -subject -nameopt compat | sed 's/^subject=//')" \
        -set_serial "0x$(openssl x509 -in "$pki/ca.pem" -noout -serial | cut -d= -f2)" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -addext "subjectKeyIdentifier=$key_id" -addext "authorityKeyIdentifier=keyid:always" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout "$keys/forged-cs.key" -out "$keys/forged-cs.csr" \
        -subj "$(openssl x509 -in "$pki/cs.pem" -noout -subject -nameopt compat | sed 's/^subject=//')" 2>/dev/null
    printf '%s\n' 'basicConstraints=CA:FALSE' 'keyUsage=critical,digitalSignature' 'extendedKeyUsage=codeSigning' \
        'subjectKeyIdentifier=hash' 'authorityKeyIdentifier=keyid:always' > "$keys/forged-cs.ext"
    openssl x509 -req -in "$keys/forged-cs.csr" -CA "$keys/forged-ca.pem" -CAkey "$keys/forged-ca.key" \
        -CAcreateserial -CAserial "$keys/forged-ca.srl" -out "$keys/forged-cs.pem" -days 3650 \
        -extfile "$keys/forged-cs.ext" 2>/dev/null
    rm -f "$keys/forged-cs.csr"
    cat "$keys/forged-cs.pem" "$keys/forged-ca.pem" > "$keys/forged-chain.pem"
fi
cat "$pki/zov-cs.pem" "$pki/zov-ca.pem" > "$keys/zov-chain.pem"
sign_as() { # sign_as <certs> <key> <digest> <in> <out> [extra...]
    local certs=$1 key=$2 digest=$3 in=$4 dest=$5
    shift 5
    rm -f "$dest"
    osslsigncode sign -certs "$certs" -key "$key" -n "QEL validation fixture" -h "$digest" "$@" \
        -in "$in" -out "$dest" >/dev/null
}
sign() { # sign <digest> <in> <out> [extra...]
    sign_as "$pki/cs.pem" "$pki/cs.key" "$@"
}
cp "$fixture" "$out/unsigned.dll"
sign sha256 "$fixture" "$out/sha256.dll"
sign sha1 "$fixture" "$out/sha1.dll"
sign sha1 "$out/sha256.dll" "$out/nested.dll" -nest
sign sha256 "$fixture" "$out/timestamped.dll" -TSA-certs "$keys/tsa-chain.pem" -TSA-key "$keys/tsa.key"
sign_as "$keys/zov-chain.pem" "$pki/zov-cs.key" sha256 "$fixture" "$out/zov.dll"
sign_as "$keys/forged-chain.pem" "$keys/forged-cs.key" sha256 "$fixture" "$out/forged-root.dll"
# Signed, then cut in the middle of its certificate table; and signed, then followed by bytes
# that no directory entry covers.
python3 - "$out/sha256.dll" "$out/cut.dll" "$out/garbage-after-table.dll" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
pe = struct.unpack_from('<I', data, 0x3C)[0]
address, size = struct.unpack_from('<II', data, pe + 24 + 112 + 8 * 4)
assert address + size == len(data), 'the certificate table ends the signed file'
open(sys.argv[2], 'wb').write(data[:address + size // 2])
open(sys.argv[3], 'wb').write(data + bytes((i * 37 + 11) & 0xFF for i in range(4096)))
PY
sign sha256 "$large" "$out/signed-10mb.dll"
# Without signed attributes: Wine checks a signature over them without comparing their message
# digest with the data, so changed data would pass.
printf 'QEL detached signature fixture\n' > "$out/detached.txt"
openssl cms -sign -binary -noattr -in "$out/detached.txt" -signer "$pki/cs.pem" -inkey "$pki/cs.key" -outform DER \
    -out "$out/detached.p7s"
openssl cms -sign -binary -noattr -md sha1 -in "$out/detached.txt" -signer "$pki/cs.pem" -inkey "$pki/cs.key" \
    -outform DER -out "$out/detached-sha1.p7s"
openssl cms -sign -binary -noattr -in "$out/detached.txt" -signer "$keys/other.pem" -inkey "$keys/other.key" -outform DER \
    -out "$out/detached-other.p7s"
# The build's signer with its key, for the tests that sign a catalog of their own.
openssl pkcs12 -export -in "$pki/cs.pem" -inkey "$pki/cs.key" -passout pass: -keypbe PBE-SHA1-3DES \
    -certpbe PBE-SHA1-3DES -macalg sha1 -out "$out/signer.pfx"
mkdir -p "$out/vesmar-trusted" "$out/vesmar-unsigned" "$out/vesmar-none"
sign sha256 "$vesmar" "$out/vesmar-trusted/vesmar.dll"
cp "$vesmar" "$out/vesmar-unsigned/vesmar.dll"
touch "$out/.done"
