#!/usr/bin/env bash
# Makes the callback libraries the callback tests call: the stand-in signed by the build's
# trusted signer, unsigned, and signed under another root; signed variants whose export hangs,
# crashes or is missing; a signed 32-bit library; and an unsigned copy of the host stand-in.
# Usage: make-callback-fixtures.sh <pki-dir> <out-dir> <lib.dll> <hang.dll> <crash.dll> <noexport.dll>
#                                  <x86-source.c> <host.exe>
set -euo pipefail
run_quiet=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)/tools/run-quiet.sh
pki=$1 out=$2 lib=$3 hang=$4 crash=$5 noexport=$6 x86source=$7 host=$8
keys=$out/keys
mkdir -p "$keys" "$out/unsigned-host"

sign() { # sign <cert> <key> <in> <out>
    rm -f "$4"
    osslsigncode sign -certs "$1" -key "$2" -n "QEL callback fixture" -h sha256 -in "$3" -out "$4" >/dev/null
}

if [ ! -f "$keys/done" ]; then
    trusted_name="$(openssl x509 -in "$pki/cs.pem" -noout -subject -nameopt multiline | sed -n 's/^ *commonName *= *//p')"
    # Another root, never trusted, with a signer bearing the trusted name.
    "$run_quiet" openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/other-ca.key" -out "$keys/other-ca.pem" -days 3650 \
        -subj "/CN=QEL Callback Other Root" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
    "$run_quiet" openssl req -newkey rsa:2048 -nodes -keyout "$keys/other.key" -out "$keys/other.csr" -subj "/CN=$trusted_name"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$keys/other.ext"
    "$run_quiet" openssl x509 -req -in "$keys/other.csr" -CA "$keys/other-ca.pem" -CAkey "$keys/other-ca.key" -CAcreateserial \
        -out "$keys/other.pem" -days 3650 -extfile "$keys/other.ext"
    cat "$keys/other.pem" "$keys/other-ca.pem" > "$keys/other-chain.pem"
    touch "$keys/done"
fi

sign "$pki/cs.pem" "$pki/cs.key" "$lib" "$out/trusted.dll"
cp "$lib" "$out/unsigned.dll"
sign "$keys/other-chain.pem" "$keys/other.key" "$lib" "$out/other-root.dll"
sign "$pki/cs.pem" "$pki/cs.key" "$hang" "$out/hang.dll"
sign "$pki/cs.pem" "$pki/cs.key" "$crash" "$out/crash.dll"
sign "$pki/cs.pem" "$pki/cs.key" "$noexport" "$out/noexport.dll"
i686-w64-mingw32-gcc-posix -shared -s -o "$keys/x86.dll" "$x86source"
sign "$pki/cs.pem" "$pki/cs.key" "$keys/x86.dll" "$out/x86.dll"
rm -f "$out/unsigned-host/TvQELServiceHost.exe"
osslsigncode remove-signature -in "$host" -out "$out/unsigned-host/TvQELServiceHost.exe" >/dev/null
touch "$out/.done"
