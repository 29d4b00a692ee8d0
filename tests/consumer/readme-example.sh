#!/usr/bin/env bash
# The README's host-application example is tests/consumer/host-application.cpp, verbatim: the
# code block after the README's line "<!-- example: tests/consumer/host-application.cpp -->".
#
#   readme-example.sh SOURCE_DIR
set -euo pipefail
cd "$1"
marker='<!-- example: tests/consumer/host-application.cpp -->'
shown=$(awk -v marker="$marker" '
  $0 == marker { found = 1; next }
  found == 1 && /^```cpp$/ { found = 2; next }
  found == 2 && /^```$/ { exit }
  found == 2 { print }' README.md)
[[ -n $shown ]] || { echo "README.md has no code block after '$marker'" >&2; exit 1; }
if ! diff -u --label README.md <(printf '%s\n' "$shown") \
  --label tests/consumer/host-application.cpp tests/consumer/host-application.cpp; then
  echo "README.md's example and tests/consumer/host-application.cpp differ" >&2
  exit 1
fi
echo "README.md shows tests/consumer/host-application.cpp verbatim"
