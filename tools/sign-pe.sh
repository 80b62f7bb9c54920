#!/usr/bin/env bash
# Signs a PE file in place with the build tree's test code-signing certificate.
# Usage: sign-pe.sh <pki-dir> <file>
set -euo pipefail
pki=$1 file=$2
tmp="$file.signing"
osslsigncode sign -certs "$pki/cs.pem" -key "$pki/cs.key" -n "Torvan QEL" -h sha256 \
    -in "$file" -out "$tmp" >/dev/null
mv -f "$tmp" "$file"
