#!/usr/bin/env bash
# Makes the signed files the trust tests judge: copies of small test libraries signed by the
# build's trusted signer, by a signer under another root, by a self-signed certificate, by an
# expired certificate with and without a time stamp inside its validity, by a certificate without
# the code-signing usage, by an allowed root's signer with another name and by the signer under the
# validation library's second root (ZOV), which the check does not pin; a tampered copy; the
# validation-library stand-ins; the test COM servers; a signed cabinet carrying a trusted list.
# Usage: make-trust-fixtures.sh <pki-dir> <out-dir> <fixture.dll> <standin.dll> <comserver.dll> <x86-source.c>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
run_quiet=$(cd "$here/../../../.." && pwd)/tools/run-quiet.sh
pki=$1 out=$2 fixture=$3 standin=$4 comserver=$5 x86source=$6
keys=$out/keys
mkdir -p "$keys"
trusted_name="$(openssl x509 -in "$pki/cs.pem" -noout -subject -nameopt multiline | sed -n 's/^ *commonName *= *//p')"

req() { "$run_quiet" openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"; }
issue() { # issue <name> <ca> <ext-lines>
    printf '%b' "$3" > "$1.ext"
    "$run_quiet" openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 3650 \
        -extfile "$1.ext"
}
codesign='basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n'

cd "$keys"
if [ ! -f done ]; then
    cp "$pki/ca.pem" build-ca.pem
    cp "$pki/ca.key" build-ca.key
    # Another root, never trusted anywhere, with a signer bearing the trusted name.
    "$run_quiet" openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 3650 \
        -subj "/CN=QEL Other Root CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
    req other-root "$trusted_name"; issue other-root other-ca "$codesign"
    cat other-root.pem other-ca.pem > other-root-chain.pem
    # A self-signed code-signing certificate with the trusted name.
    "$run_quiet" openssl req -x509 -newkey rsa:2048 -nodes -keyout self-signed.key -out self-signed.pem -days 3650 \
        -subj "/CN=$trusted_name" -addext "basicConstraints=CA:FALSE" \
        -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning"
    # The trusted name under the build root, but for TLS servers only.
    req no-codesign "$trusted_name"
    issue no-codesign build-ca 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n'
    # An allowed root's signer whose name the built-in list does not hold.
    req other-name "QEL Other Code Signer"; issue other-name build-ca "$codesign"
    # A time-stamping authority.
    req tsa "QEL Test Time Stamping"
    issue tsa build-ca 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n'
    cat tsa.pem build-ca.pem > tsa-chain.pem
    rm -f ./*.csr
    touch done
fi

sign() { # sign <cert> <key> <in> <out> [extra...]
    local cert=$1 key=$2 in=$3 dest=$4
    shift 4
    rm -f "$dest"
    osslsigncode sign -certs "$cert" -key "$key" -n "QEL trust fixture" -h sha256 "$@" -in "$in" -out "$dest" >/dev/null
}

# An expired signer under the build root: valid from the root's start until a few seconds from
# now, so that a time stamp made now lies inside its validity; the script waits until it expired.
expired_fixtures() {
    local start end_epoch end
    start=$(date -u -d "$(openssl x509 -in build-ca.pem -noout -startdate | cut -d= -f2)" +%Y%m%d%H%M%SZ)
    end_epoch=$(( $(date -u +%s) + 6 ))
    end=$(date -u -d "@$end_epoch" +%Y%m%d%H%M%SZ)
    rm -rf ca-db && mkdir ca-db && touch ca-db/index.txt && echo 1000 > ca-db/serial
    cat > ca-db/ca.cnf <<CNF
[ca]
default_ca = build
[build]
dir = ca-db
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
[ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
CNF
    req expired "$trusted_name"
    "$run_quiet" openssl ca -batch -config ca-db/ca.cnf -cert build-ca.pem -keyfile build-ca.key -in expired.csr \
        -out expired.pem -startdate "$start" -enddate "$end" -extensions ext -notext >/dev/null 2>&1
    sign expired.pem expired.key "$fixture" "$out/expired-ts.dll" -TSA-certs tsa-chain.pem -TSA-key tsa.key
    sign expired.pem expired.key "$fixture" "$out/expired.dll"
    mkdir -p "$out/zkr-expired-ts" "$out/zkr-expired"
    sign expired.pem expired.key "$standin" "$out/zkr-expired-ts/tvnzkra.dll" -TSA-certs tsa-chain.pem -TSA-key tsa.key
    sign expired.pem expired.key "$standin" "$out/zkr-expired/tvnzkra.dll"
    while [ "$(date -u +%s)" -le $((end_epoch + 1)) ]; do sleep 1; done
}

cd "$keys"
cp "$fixture" "$out/unsigned.dll"
sign "$pki/cs.pem" "$pki/cs.key" "$fixture" "$out/trusted.dll"
sign other-root-chain.pem other-root.key "$fixture" "$out/other-root.dll"
sign other-root.pem other-root.key "$fixture" "$out/other-root-partial.dll"
sign self-signed.pem self-signed.key "$fixture" "$out/self-signed.dll"
sign no-codesign.pem no-codesign.key "$fixture" "$out/no-codesign.dll"
sign other-name.pem other-name.key "$fixture" "$out/other-name.dll"
cat "$pki/zov-cs.pem" "$pki/zov-ca.pem" > zov-chain.pem
sign zov-chain.pem "$pki/zov-cs.key" "$fixture" "$out/zov.dll"
expired_fixtures
# One byte of the code changed after signing.
cp "$out/trusted.dll" "$out/tampered.dll"
python3 "$here/flip-code-byte.py" "$out/tampered.dll"

# Stand-ins of the validation library: signed by the trusted signer, unsigned, and signed under
# another root; each in a folder of its own, as the product's install folder would be.
for kind in trusted unsigned other-root; do mkdir -p "$out/zkr-$kind"; done
sign "$pki/cs.pem" "$pki/cs.key" "$standin" "$out/zkr-trusted/tvnzkra.dll"
cp "$standin" "$out/zkr-unsigned/tvnzkra.dll"
sign other-root-chain.pem other-root.key "$standin" "$out/zkr-other-root/tvnzkra.dll"

# A sound, signed 32-bit library, which a 64-bit process cannot load.
mkdir -p "$out/zkr-x86"
i686-w64-mingw32-gcc-posix -shared -s -o "$keys/x86.dll" "$x86source"
sign "$pki/cs.pem" "$pki/cs.key" "$keys/x86.dll" "$out/zkr-x86/tvnzkra.dll"

# The test COM server, signed and unsigned.
sign "$pki/cs.pem" "$pki/cs.key" "$comserver" "$out/com-trusted.dll"
cp "$comserver" "$out/com-unsigned.dll"

# A cabinet signed by the other-named signer, carrying a list (version 8) that allows that name.
thumb() { openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'; }
rm -rf cab && mkdir cab
cat > cab/trusted.js <<JS
/* trusted publishers */
[VER]
8
[ORG]
QEL Other Code Signer
[SHA]
$(thumb build-ca.pem)
// SIG // QEL-TEST-SIGNED
JS
(cd cab && gcab -c -n unsigned.cab trusted.js)
sign other-name.pem other-name.key cab/unsigned.cab "$out/list.cab"
touch "$out/.done"
