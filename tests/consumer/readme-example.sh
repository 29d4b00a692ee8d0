#!/usr/bin/env bash
# A README example is the file it names, verbatim: the code block (```LANGUAGE) after the README's
# line "<!-- example: FILE -->". By default the host-application example,
# tests/consumer/host-application.cpp.
#
#   readme-example.sh SOURCE_DIR [FILE LANGUAGE]
set -euo pipefail
cd "$1"
file=${2:-tests/consumer/host-application.cpp}
language=${3:-cpp}
marker="<!-- example: $file -->"
shown=$(awk -v marker="$marker" -v fence="\`\`\`$language" '
  $0 == marker { found = 1; next }
  found == 1 && $0 == fence { found = 2; next }
  found == 2 && /^```$/ { exit }
  found == 2 { print }' README.md)
[[ -n $shown ]] || { echo "README.md has no code block after '$marker'" >&2; exit 1; }
if ! diff -u --label README.md <(printf '%s\n' "$shown") --label "$file" "$file"; then
  echo "README.md's example and $file differ" >&2
  exit 1
fi
echo "README.md shows $file verbatim"
