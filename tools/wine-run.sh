#!/usr/bin/env bash
# Runs a Windows program in the build tree's Wine prefix and passes its exit code through.
# Usage: wine-run.sh <prefix> <program> [args...]
#
# Wine may start long-lived helpers (explorer, services) from the program; they inherit its
# standard handles. The program therefore writes into a file that is copied out once it ends,
# so that no helper keeps the caller's pipe open.
set -u
export WINEPREFIX=$1
shift
export WINEARCH=win64 WINEDEBUG=${QEL_WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$@" </dev/null >"$out" 2>&1
rc=$?
# A program that failed without writing a single byte never started (Wine could not bring the
# process up while the machine was busy); every program this runs writes something once it runs.
if [ $rc -ne 0 ] && [ ! -s "$out" ]; then
    echo "wine-run: $1 exited $rc before writing anything; starting it once more" >&2
    wine "$@" </dev/null >"$out" 2>&1
    rc=$?
fi
cat "$out"
# A process that dies of an unhandled exception ends with code 0 once Wine's debugger has printed
# its dump, so the dump's first line is what tells a crash from a pass.
if [ $rc -eq 0 ] && grep -q -e '^wine: Unhandled ' -e '^Unhandled exception: ' "$out"; then
    echo "wine-run: $1 crashed (an unhandled exception above); failing it" >&2
    rc=70
fi
exit $rc
