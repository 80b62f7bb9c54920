#!/usr/bin/env bash
# Makes the shared-cache stand-ins the client is tested with: "common-cache.dll" signed by the
# build's trusted signer (in two folders, for a component that moves), unsigned, signed under
# another root with the trusted name, and signed by the trust tests' expired signer without a time
# stamp; "durnaby.dll" signed by the trusted signer.
# Usage: make-sharedcache-fixtures.sh <pki-dir> <out-dir> <common-cache.dll> <durnaby.dll> <trust-keys-dir>
set -euo pipefail
run_quiet=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/run-quiet.sh
pki=$1 out=$2 cache=$3 durnaby=$4 trust_keys=$5
keys=$out/keys
mkdir -p "$keys"
trusted_name="$(openssl x509 -in "$pki/cs.pem" -noout -subject -nameopt multiline | sed -n 's/^ *commonName *= *//p')"
if [ ! -f "$keys/done" ]; then
    "$run_quiet" openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/other-ca.key" -out "$keys/other-ca.pem" \
        -days 3650 -subj "/CN=QEL Shared Cache Other Root" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
    "$run_quiet" openssl req -newkey rsa:2048 -nodes -keyout "$keys/other.key" -out "$keys/other.csr" \
        -subj "/CN=$trusted_name"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
        > "$keys/other.ext"
    "$run_quiet" openssl x509 -req -in "$keys/other.csr" -CA "$keys/other-ca.pem" -CAkey "$keys/other-ca.key" \
        -CAcreateserial -out "$keys/other.pem" -days 3650 -extfile "$keys/other.ext"
    cat "$keys/other.pem" "$keys/other-ca.pem" > "$keys/other-chain.pem"
    touch "$keys/done"
fi
sign() { # sign <cert> <key> <in> <out>
    mkdir -p "$(dirname "$4")"
    rm -f "$4"
    osslsigncode sign -certs "$1" -key "$2" -n "QEL shared cache fixture" -h sha256 -in "$3" -out "$4" >/dev/null
}
sign "$pki/cs.pem" "$pki/cs.key" "$cache" "$out/trusted/common-cache.dll"
sign "$pki/cs.pem" "$pki/cs.key" "$cache" "$out/moved/common-cache.dll"
mkdir -p "$out/unsigned"
cp "$cache" "$out/unsigned/common-cache.dll"
sign "$keys/other-chain.pem" "$keys/other.key" "$cache" "$out/other-root/common-cache.dll"
sign "$trust_keys/expired.pem" "$trust_keys/expired.key" "$cache" "$out/expired/common-cache.dll"
sign "$pki/cs.pem" "$pki/cs.key" "$durnaby" "$out/durnaby/durnaby.dll"
touch "$out/.done"
