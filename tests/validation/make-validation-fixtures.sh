#!/usr/bin/env bash
# Makes the signed files the validation library's readers and hashing are tested on: one library
# signed with SHA-256, with SHA-1, with a nested SHA-1 signature behind the SHA-256 one, and with
# an RFC 3161 time stamp of a local time-stamping authority (no network involved).
# It also signs the hashing benchmark's image of about 10 MB, and makes detached signatures over a
# small text by the build's signer and by a self-signed signer of its own.
# Usage: make-validation-fixtures.sh <pki-dir> <out-dir> <fixture.dll> <large-fixture.dll>
set -euo pipefail
pki=$1 out=$2 fixture=$3 large=$4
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
sign() { # sign <digest> <in> <out> [extra...]
    local digest=$1 in=$2 dest=$3
    shift 3
    rm -f "$dest"
    osslsigncode sign -certs "$pki/cs.pem" -key "$pki/cs.key" -n "QEL validation fixture" -h "$digest" "$@" \
        -in "$in" -out "$dest" >/dev/null
}
cp "$fixture" "$out/unsigned.dll"
sign sha256 "$fixture" "$out/sha256.dll"
sign sha1 "$fixture" "$out/sha1.dll"
sign sha1 "$out/sha256.dll" "$out/nested.dll" -nest
sign sha256 "$fixture" "$out/timestamped.dll" -TSA-certs "$keys/tsa-chain.pem" -TSA-key "$keys/tsa.key"
sign sha256 "$large" "$out/large.dll"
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
touch "$out/.done"
