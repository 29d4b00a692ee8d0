#!/usr/bin/env bash
# Whether debian/ of a tree agrees with the upstream tree beside it, which never reads debian/:
#
#   bash scripts/debian-metadata.sh [TREE]      (default: this checkout)
#
# - debian/changelog's latest entry is for the project's version (project() in CMakeLists.txt):
#   its upstream part, after any epoch and before the Debian revision, is that version or that
#   version followed by "+" (a repack, +ds; a snapshot, +git20261218) or "~" (a pre-release);
# - debian/copyright's "Files: *" paragraph names LICENSE's copyright holder (the years are the
#   packager's to keep), and its stand-alone Expat paragraph quotes LICENSE's text, one blank to a
#   line and " ." for an empty one.
# Prints what disagrees and exits 1; prints the version checked and exits 0 when all agrees.
# scripts/package.sh runs it on the tree it packages and on altered copies of debian/.
set -euo pipefail
tree=${1:-$(dirname "$0")/..}
cd "$tree"
problems=0
problem() { echo "debian/ disagrees with the tree: $*" >&2; problems=$((problems + 1)); }

project=$(sed -n 's/^project(BrowserBridge VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[[ -n $project ]] || { echo "debian-metadata: no project() version in CMakeLists.txt" >&2; exit 2; }
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version#*:}
[[ $upstream == *-* ]] && upstream=${upstream%-*}
if [[ $upstream != "$project" && $upstream != "$project"[+~]* ]]; then
  problem "debian/changelog's latest entry is $version (upstream $upstream), the project is" \
    "$project: add an entry for this release"
fi

holder=$(sed -n 's/^Copyright (c) [0-9][0-9, -]* \(.*\)$/\1/p' LICENSE | head -1)
[[ -n $holder ]] || problem "LICENSE has no line 'Copyright (c) <years> <holder>'"
# The Copyright field of the "Files: *" paragraph (its first line).
files_copyright=$(awk '/^Files: \*$/ { inside = 1; next } inside && /^$/ { exit }
  inside && /^Copyright:/ { sub(/^Copyright: */, ""); print; exit }' debian/copyright)
[[ $files_copyright =~ ^[0-9][0-9,\ -]*\ (.*)$ && ${BASH_REMATCH[1]} == "$holder" ]] ||
  problem "debian/copyright's 'Files: *' Copyright is '$files_copyright', LICENSE's holder" \
    "is '$holder'"
expected=$(sed -n '/^Permission is hereby granted/,$p' LICENSE | sed -e 's/^$/./' -e 's/^/ /')
# The stand-alone paragraph: "License: Expat" opening a paragraph, and the lines that follow it.
quoted=$(awk 'previous == "" && /^License: Expat$/ { inside = 1; previous = $0; next }
  inside && /^$/ { exit } inside { print } { previous = $0 }' debian/copyright)
# Trailing empty lines of LICENSE are no part of the text.
expected=$(sed -e ':a' -e '/^ \.$/{$d;N;ba' -e '}' <<<"$expected")
[[ $quoted == "$expected" ]] ||
  problem "debian/copyright's Expat paragraph does not quote LICENSE:" \
    "$(diff <(echo "$expected") <(echo "$quoted") | head -5)"

((problems == 0)) || exit 1
echo "debian/ agrees with the tree: $version for $project, copyright '$files_copyright'"
