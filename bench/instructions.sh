#!/usr/bin/env bash
# Instructions per tap line and per greeting of the service (user space, every thread), from two
# callgrind runs of lines_bench: 2N less N, over N. Counts do not move with the machine's load.
#
#   bench/instructions.sh BUILD_FOLDER [TAPS [GREETS]]     (defaults 20000 and 300)
set -euo pipefail
bin=$1/bin/lines_bench
taps=${2:-20000}
greets=${3:-300}
command -v valgrind >/dev/null || { echo "instructions.sh: needs valgrind" >&2; exit 1; }
refs() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" "$1" "$2" 2>&1 |
    awk '/refs:/ { gsub(",", "", $4); print $4 }'
}
for case in "taps $taps" "greets $greets"; do
  set -- $case
  one=$(refs "$1" "$2")
  two=$(refs "$1" $((2 * $2)))
  echo "$1: $(((two - one) / $2)) instructions each (N = $2)"
done
