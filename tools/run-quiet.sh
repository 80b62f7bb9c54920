#!/usr/bin/env bash
# Runs a command and shows what it printed only when it fails: openssl reports its progress and
# its successes on stderr, and the build log should carry only what someone has to read.
out=$("$@" 2>&1) && exit 0
rc=$?
printf '%s\n' "$out" >&2
echo "failed (exit code $rc): $*" >&2
exit $rc
