#!/usr/bin/env bash
# Lays out the validation library as built in folders the product's key can name: alone (no
# driver link), beside the stand-in driver link, and refused copies beside the same link
# (unsigned, one byte of code changed, signed under another root).
# Usage: make-library-fixtures.sh <trust-fixtures-dir> <tvnzkra.dll> <signed stand-in vesmar.dll>
set -euo pipefail
out=$1 library=$2 link=$3
keys=$out/keys

for kind in library library-link library-unsigned library-tampered library-other-root; do
    rm -rf "$out/zkr-$kind"
    mkdir -p "$out/zkr-$kind"
done
cp "$library" "$out/zkr-library/tvnzkra.dll"
cp "$library" "$out/zkr-library-link/tvnzkra.dll"
osslsigncode remove-signature -in "$library" -out "$out/zkr-library-unsigned/tvnzkra.dll" >/dev/null
osslsigncode sign -certs "$keys/other-root-chain.pem" -key "$keys/other-root.key" -n "QEL trust fixture" -h sha256 \
    -in "$out/zkr-library-unsigned/tvnzkra.dll" -out "$out/zkr-library-other-root/tvnzkra.dll" >/dev/null
cp "$library" "$out/zkr-library-tampered/tvnzkra.dll"
python3 "$(dirname "${BASH_SOURCE[0]}")/flip-code-byte.py" "$out/zkr-library-tampered/tvnzkra.dll"
for kind in library-link library-unsigned library-tampered library-other-root; do
    cp "$link" "$out/zkr-$kind/vesmar.dll"
done
