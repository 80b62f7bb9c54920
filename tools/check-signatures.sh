#!/usr/bin/env bash
# Fails when any PE file under the given folders lacks a valid signature chaining to the test root.
# Usage: check-signatures.sh <pki-dir> <folder>...
set -u
pki=$1; shift
bad=0 n=0
while IFS= read -r f; do
    n=$((n + 1))
    if ! osslsigncode verify -CAfile "$pki/ca.pem" -in "$f" >/dev/null 2>&1; then
        echo "unsigned or badly signed: $f"
        bad=$((bad + 1))
    fi
done < <(find "$@" -maxdepth 1 -type f \( -iname '*.exe' -o -iname '*.dll' \) | sort)
echo "$n PE files checked, $bad without a valid signature"
[ "$n" -gt 0 ] && [ "$bad" -eq 0 ]
