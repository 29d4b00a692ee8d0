#!/usr/bin/env bash
# The C interface's shared library exports exactly the functions of its header, all listed in its
# version script, and nothing else (no symbol of the C++ core, of the C++ library or of the
# compiler's run time); its SONAME is the one its users record. Given the C test program too,
# checks that the program calls every exported function.
#
#   exported-symbols.sh LIBRARY VERSION_SCRIPT HEADER SONAME [TEST_PROGRAM]
#
# Prints each disagreement by name; fails when there is one.
set -euo pipefail
library=$1 map=$2 header=$3 soname=$4 program=${5:-}
faults=0
fault() {
  echo "$*"
  faults=$((faults + 1))
}

# The header's functions: the names of its BB_API declarations.
declared=$(grep -oE '^BB_API [^(]*\bbb_[a-z0-9_]+\(' "$header" | grep -oE 'bb_[a-z0-9_]+\($' |
  tr -d '(' | sort)
# The version script's list: the names between "global:" and "local:".
listed=$(sed -n '/global:/,/local:/p' "$map" | grep -oE '^[[:space:]]+bb_[a-z0-9_]+;' |
  tr -d ' ;' | sort)
nodes=$(grep -oE '^[A-Z][A-Z0-9_.]* *\{' "$map" | tr -d ' {' | sort)
# What the library exports, without the version suffix. A version node shows as an absolute
# symbol of its own name.
exported=$(nm -D --defined-only "$library" | awk '{ sub(/@.*/, "", $3); print $2, $3 }')

while read -r name; do
  [[ -n $name ]] && fault "$header declares $name, which $map does not list"
done < <(comm -23 <(echo "$declared") <(echo "$listed"))
while read -r name; do
  [[ -n $name ]] && fault "$map lists $name, which $header does not declare"
done < <(comm -13 <(echo "$declared") <(echo "$listed"))

functions=$(awk '$1 == "T" { print $2 }' <<<"$exported" | sort)
others=$(awk '$1 != "T"' <<<"$exported" | while read -r type name; do
  grep -qxF "$name" <<<"$nodes" && [[ $type == A ]] || echo "$name ($type)"
done)
while read -r name; do
  [[ -n $name ]] && fault "$(basename "$library") exports $name, which is not listed in $map"
done < <(comm -23 <(echo "$functions") <(echo "$listed"))
while read -r name; do
  [[ -n $name ]] && fault "$(basename "$library") exports $name, which is not a function of $header"
done <<<"$others"
while read -r name; do
  [[ -n $name ]] && fault "$(basename "$library") does not export $name"
done < <(comm -13 <(echo "$functions") <(echo "$listed"))

actual_soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $actual_soname == "$soname" ]] ||
  fault "$(basename "$library")'s SONAME is '$actual_soname', not '$soname'"

if [[ -n $program ]]; then
  called=$(nm -u "$program" | awk '{ sub(/@.*/, "", $2); print $2 }' | grep '^bb_' | sort -u)
  while read -r name; do
    [[ -n $name ]] && fault "$(basename "$program") never calls $name"
  done < <(comm -23 <(echo "$listed") <(echo "$called"))
fi

if ((faults > 0)); then
  echo "exported symbols: $faults fault(s)"
  exit 1
fi
echo "exported symbols: the $(wc -l <<<"$listed") functions of $(basename "$header") and" \
  "nothing else, SONAME $soname${program:+, each called by $(basename "$program")}"
