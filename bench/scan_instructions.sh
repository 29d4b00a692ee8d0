#!/usr/bin/env bash
# Instructions of the JSON reading that a tap pays for, from callgrind runs of N and 2N taps (2N
# less N, over N, inclusive of everything each function calls): `classifyMessage` in the relay
# (relay_bench's one-way runs, 47-byte payloads) and `decodeDirectly` in the service
# (lines_bench, 40-byte lines). Counts do not move with the machine's load.
#
#   bench/scan_instructions.sh BUILD_FOLDER
set -euo pipefail
bin=$1/bin
command -v callgrind_annotate >/dev/null || { echo "scan_instructions.sh: needs valgrind" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The inclusive count of the function named $2 in the callgrind file $1.
inclusive() {
  callgrind_annotate --inclusive=yes "$1" 2>/dev/null |
    awk -v name="$2" '!found && index($0, name) { gsub(",", "", $1); print $1; found = 1 }'
}

RELAY_BENCH_KEEP=$work "$bin/relay_bench" "$bin/VeltoBridge" instructions >/dev/null
name='MessageClassification.cpp:browser_bridge::classifyMessage('
one=$(inclusive "$work/VeltoBridge-oneway-47-20000" "$name")
two=$(inclusive "$work/VeltoBridge-oneway-47-40000" "$name")
echo "classifyMessage: $(((two - one) / 20000)) instructions a tap (relay, one way, N = 20000)"

for n in 20000 40000; do
  valgrind --tool=callgrind --callgrind-out-file="$work/lines-$n" "$bin/lines_bench" taps $n \
    >/dev/null 2>&1
done
name='DirectDecode.cpp:browser_bridge::decodeDirectly('
one=$(inclusive "$work/lines-20000" "$name")
two=$(inclusive "$work/lines-40000" "$name")
echo "decodeDirectly: $(((two - one) / 20000)) instructions a tap line (service, N = 20000)"
