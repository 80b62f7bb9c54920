#!/usr/bin/env bash
# Makes the signed and unsigned copies of the log-controller stand-in that the signer-check tests
# judge: signed by a root that is not pinned, by an expired certificate, by another publisher
# name, not signed at all, and signed but altered afterwards.
# Usage: make-signing-fixtures.sh <pki-dir> <signed-standin.dll> <out-dir>
set -euo pipefail
run_quiet=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/tools/run-quiet.sh
pki=$1 standin=$2 out=$3
mkdir -p "$out"
keys="$out/keys"
mkdir -p "$keys"
signer="QEL Test Code Signer"
ext='basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n'

if [ ! -f "$keys/done" ]; then
    (
        cd "$keys"
        # A root nobody pins, with a signer of the accepted name under it.
        "$run_quiet" openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 3650 \
            -subj "/CN=QEL Other Root CA" -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign"
        "$run_quiet" openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj "/CN=$signer"
        printf "$ext" > cs.ext
        "$run_quiet" openssl x509 -req -in other.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -out other.pem \
            -days 3650 -extfile cs.ext
        # Under the pinned root: a publisher with another name, and the accepted name expired in 2020.
        "$run_quiet" openssl req -newkey rsa:2048 -nodes -keyout wrongname.key -out wrongname.csr -subj "/CN=Other Publisher"
        "$run_quiet" openssl x509 -req -in wrongname.csr -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAserial serial.txt \
            -CAcreateserial -out wrongname.pem -days 3650 -extfile cs.ext
        "$run_quiet" openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=$signer"
        mkdir -p ca/newcerts
        : > ca/index.txt
        echo 1000 > ca/serial
        cat > ca.cnf <<CNF
[ ca ]
default_ca = test
[ test ]
dir = $keys/ca
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = supplied
[ codesign ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
CNF
        "$run_quiet" openssl ca -batch -config ca.cnf -cert "$pki/ca.pem" -keyfile "$pki/ca.key" -in expired.csr \
            -out expired.pem -startdate 20200101000000Z -enddate 20200201000000Z -extensions codesign \
            -notext
        rm -f ./*.csr
        touch done
    )
fi

sign() {  # <cert> <key> <output>
    osslsigncode sign -certs "$1" -key "$2" -n "Torvan QEL" -h sha256 -in "$unsigned" -out "$3.tmp" >/dev/null
    mv -f "$3.tmp" "$3"
}

unsigned="$out/unsigned.dll"
rm -f "$unsigned"
osslsigncode remove-signature -in "$standin" -out "$unsigned" >/dev/null 2>&1 || cp -f "$standin" "$unsigned"
cp -f "$standin" "$out/trusted.dll"
sign "$keys/other.pem" "$keys/other.key" "$out/untrusted-root.dll"
sign "$keys/expired.pem" "$keys/expired.key" "$out/expired.dll"
sign "$keys/wrongname.pem" "$keys/wrongname.key" "$out/wrong-name.dll"
# One byte of the code changed after signing: the signature no longer matches the file.
cp -f "$standin" "$out/tampered.dll"
offset=$((0x400 + 0x40))
byte=$(dd if="$out/tampered.dll" bs=1 skip=$offset count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$out/tampered.dll" bs=1 seek=$offset conv=notrunc 2>/dev/null
touch "$out/stamp"
