#!/usr/bin/env bash
# Makes the build tree's test PKI once: a root CA, a code-signing certificate under it and a TLS
# server certificate for the local cloud simulator, and a second root ("ZOV") with a code signer
# of its own. Writes trust.cmake, the initial cache that makes the test configuration trust
# exactly the first root and signer, and puts the first root into the validation library's
# "Torvan Trust" store and the ZOV root into its "ZOV Trust" store.
set -euo pipefail
run_quiet=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/run-quiet.sh
dir=$1
mkdir -p "$dir"
cd "$dir"
subj_ca="/CN=QEL Test Root CA"
signer="QEL Test Code Signer"

if [ ! -f trust.cmake ]; then
    "$run_quiet" openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj "$subj_ca" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl x509 -in ca.pem -outform DER -out ca.der

    "$run_quiet" openssl req -newkey rsa:2048 -nodes -keyout cs.key -out cs.csr -subj "/CN=$signer"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > cs.ext
    "$run_quiet" openssl x509 -req -in cs.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cs.pem -days 3650 -extfile cs.ext
    rm -f ./*.csr
    rm -f server.pem
fi

# Made on its own, so that a PKI from before it gains it without a new first root.
if [ ! -f zov-cs.pem ]; then
    "$run_quiet" openssl req -x509 -newkey rsa:2048 -nodes -keyout zov-ca.key -out zov-ca.pem -days 3650 \
        -subj "/CN=QEL Test ZOV Root CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    "$run_quiet" openssl req -newkey rsa:2048 -nodes -keyout zov-cs.key -out zov-cs.csr \
        -subj "/CN=QEL Test ZOV Code Signer"
    "$run_quiet" openssl x509 -req -in zov-cs.csr -CA zov-ca.pem -CAkey zov-ca.key -CAcreateserial -out zov-cs.pem \
        -days 3650 -extfile cs.ext
    rm -f zov-cs.csr
fi

# Rewritten only when its content changes: a newer trust.cmake makes ./qel configure again.
thumb() { openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'; }
cat > trust.cmake.tmp <<CMAKE
# Test configuration: trust the build tree's own test root and signer, nothing else. The
# validation library's stores hold the same root ("Torvan Trust") and the ZOV root ("ZOV Trust").
set(QEL_TRUSTED_SIGNER_NAMES "$signer" CACHE STRING "" FORCE)
set(QEL_TRUSTED_ROOT_THUMBPRINTS "$(thumb ca.pem)" CACHE STRING "" FORCE)
set(QEL_TRUSTED_LIST_SIGNER_THUMBPRINTS "$(thumb cs.pem)" CACHE STRING "" FORCE)
set(QEL_LOGCONTROLLER_PUBLISHERS "$signer" CACHE STRING "" FORCE)
set(QEL_VALIDATION_TORVAN_TRUST_CERTS "$PWD/ca.pem" CACHE STRING "" FORCE)
set(QEL_VALIDATION_ZOV_TRUST_CERTS "$PWD/zov-ca.pem" CACHE STRING "" FORCE)
CMAKE
if cmp -s trust.cmake.tmp trust.cmake; then
    rm trust.cmake.tmp
else
    mv trust.cmake.tmp trust.cmake
fi

# The simulator's server certificate, re-issued under the same root whenever its extensions
# change. Wine's SSL chain policy matches the host name against the DNS entries of the subject
# alternative name only, so the loopback address is listed as a DNS name as well as an address.
server_ext='basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost'
if [ ! -f server.pem ] || [ "$(cat server.ext 2>/dev/null)" != "$server_ext" ]; then
    "$run_quiet" openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
    printf '%s\n' "$server_ext" > server.ext
    "$run_quiet" openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
        -extfile server.ext
    rm -f server.csr
fi
