#!/usr/bin/env bash
# Benchmark of the running service against an empty service program of ours, under Wine's service
# manager of the build tree's prefix: the time from StartService to RUNNING (measured in Wine), and
# after the idle period the process's private memory, threads and CPU time used while idle, read
# from the host's /proc (Wine reports neither memory nor times of another process; private memory
# also shown as the part the process wrote), and the stack
# reserve of those threads, read from their TEBs in Wine (total, then each reserve size with the
# number of threads that have it). Wine gives every thread stack at least 1 MB whatever the
# reserve asked for. Run it as
# `./qel benchmark-service [idle seconds, 60]`, with "tvqelsvc" not installed: the service enrolls as
# soon as it runs, which must happen inside the cloud's namespace.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QEL_BUILD_DIR:-$ROOT/build}
export WINEPREFIX=$BUILD/wineprefix
idle=${1:-60}
bench() { "$ROOT/tools/wine-run.sh" "$WINEPREFIX" "$BUILD/x64/bin/service_benchmark.exe" "$@"; }
timeout 30 wineserver -p || true
# The data folder an installation leaves behind; the benchmark registers the service itself.
mkdir -p "$WINEPREFIX/drive_c/Program Files/Common Files/Torvan/QEL"
hz=$(getconf CLK_TCK)

measure() { # measure <service name> <program>
    local name=$1 program=$2 started ms winpid unixpid ticks0 ticks1 private dirty threads stacks
    started=$(bench start "$name" "$program" | tr -d '\r') || { echo "$started"; return 1; }
    ms=${started%% *}
    winpid=${started##* }
    # The service process: its command line starts with the program's Windows path in this build
    # tree (other build trees on the machine may run programs of the same name).
    local winprogram candidate
    winprogram="Z:$(printf '%s' "$BUILD/x64/bin/$program" | tr / '\\')"
    unixpid=
    for candidate in $(pgrep -f "$program" || true); do
        case "$(tr '\0' ' ' < "/proc/$candidate/cmdline" 2>/dev/null)" in
            "$winprogram"*) unixpid=$candidate ;;
        esac
    done
    if [ -z "$unixpid" ]; then echo "$name: no process found"; bench stop "$name" >/dev/null || true; return 1; fi
    ticks0=$(awk '{print $14 + $15}' "/proc/$unixpid/stat")
    sleep "$idle"
    ticks1=$(awk '{print $14 + $15}' "/proc/$unixpid/stat")
    private=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {printf "%.1f", s / 1024}' "/proc/$unixpid/smaps_rollup")
    # Of that, what the process wrote: "private" also counts the pages of files that no other
    # process maps (the service library's code, say), which the system can drop and read again.
    dirty=$(awk '/^Private_Dirty:/ {s += $2} END {printf "%.1f", s / 1024}' "/proc/$unixpid/smaps_rollup")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$unixpid/status")
    # "<threads> <total KB> <count>x<KB>..." as Wine sees them.
    stacks=$(bench stacks "$winpid" | tr -d '\r') || stacks="? ?"
    bench stop "$name" >/dev/null || true
    printf '%-14s %10s ms %10s MB %10s MB %8s %10s s %10s KB  %s\n' "$name" "$ms" "$private" "$dirty" "$threads" \
        "$(awk -v a="$ticks0" -v b="$ticks1" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz}')" \
        "$(echo "$stacks" | awk '{print $2}')" "$(echo "$stacks" | cut -d' ' -f3-)"
}

echo "idle period: ${idle} s"
printf '%-14s %13s %13s %13s %8s %12s %13s  %s\n' "service" "to RUNNING" "private" "of it dirty" "threads" "CPU idle" \
    "stack reserve" "reserve x threads"
measure qelbenchempty service_benchmark_empty.exe
measure tvqelsvc TvQELServiceHost.exe
