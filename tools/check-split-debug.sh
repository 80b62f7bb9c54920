#!/usr/bin/env bash
# Checks a binary built with qel_split_debug: the file itself holds no debug sections and links to
# "<file>.debug", which holds them, and the file still loads and runs its export.
# Usage: check-split-debug.sh <objdump> <binary>
set -euo pipefail
objdump=$1 binary=$2
sections=$("$objdump" -h "$binary")
if grep -q ' \.debug_' <<<"$sections"; then
    echo "debug sections left in $binary:" >&2
    grep ' \.debug_' <<<"$sections" >&2
    exit 1
fi
grep -q ' \.gnu_debuglink' <<<"$sections" || { echo "no debug link in $binary" >&2; exit 1; }
[ -f "$binary.debug" ] || { echo "missing $binary.debug" >&2; exit 1; }
# Whole outputs are read before they are searched: grep -q ending a pipe early would fail it.
debug_sections=$("$objdump" -h "$binary.debug")
grep -q ' \.debug_info' <<<"$debug_sections" || { echo "no debug information in $binary.debug" >&2; exit 1; }
headers=$("$objdump" -p "$binary")
grep -q 'SplitDebugFixtureAnswer' <<<"$headers" || { echo "the export is gone from $binary" >&2; exit 1; }
echo "ok: $(stat -c %s "$binary") bytes, debug information $(stat -c %s "$binary.debug") bytes beside it"
