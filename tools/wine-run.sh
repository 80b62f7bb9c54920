#!/usr/bin/env bash
# Runs a Windows program in the build tree's Wine prefix and passes its exit code through.
# Usage: wine-run.sh <prefix> <program> [args...]
set -u
export WINEPREFIX=$1
shift
export WINEARCH=win64 WINEDEBUG=${QEL_WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
