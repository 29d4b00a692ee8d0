#!/usr/bin/env bash
# Functions stay short: every function of the library and the programs (the sources of src/ and
# apps/ and the headers they include from src/, apps/ and include/) is at most 50 lines, as
# clang-tidy's readability-function-size counts them (the whole body, blank lines and comments
# included). One that must stay longer (a table, a generated switch) is named, with the reason,
# in function-size-allowed.txt beside this script. Prints each function that is too long with
# its file, line and length, and each allowance that no longer matches such a function; fails
# when there is one.
#
# Usage: function-size.sh SOURCE_DIR BUILD_DIR
#
# BUILD_DIR holds the compile database (compile_commands.json) that clang-tidy reads: a build
# made with clang-19, whose flags clang-tidy-19 takes as they are. Skipped (exit 77) where
# clang-tidy-19 is not installed. The files are checked in parallel, BB_TIDY_JOBS at a time (the
# number of processors unless set).
set -euo pipefail

tidy=$(command -v clang-tidy-19) || {
  echo "function size: clang-tidy-19 is not installed; skipped"
  exit 77
}

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
limit=50
allowed_file="$(dirname "$0")/function-size-allowed.txt"
jobs=${BB_TIDY_JOBS:-$(nproc)}

# `text` as an extended regular expression that matches just it.
literally() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|/]/\\&/g'; }

[[ -f $build_dir/compile_commands.json ]] || {
  echo "function size: $build_dir has no compile_commands.json" >&2
  exit 1
}

# The sources of src/ and apps/ that this build compiles, each once.
mapfile -t files < <(
  sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build_dir/compile_commands.json" |
    grep -E "^$(literally "$source_dir")/(src|apps)/" |
    sort -u
)
((${#files[@]})) || {
  echo "function size: the compile database names no source of src/ or apps/" >&2
  exit 1
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
header_filter="^$(literally "$source_dir")/(src|apps|include)/"
config="{CheckOptions: {readability-function-size.LineThreshold: $limit}}"
export tidy build_dir header_filter config out
# Each file's findings in a file of their own, so that parallel runs cannot mix their lines.
check_one() {
  local found
  found="$out/$(printf '%s' "$1" | tr '/' '_')"
  "$tidy" -p "$build_dir" --quiet --header-filter="$header_filter" \
    --checks='-*,readability-function-size' --config="$config" "$1" >"$found.out" 2>"$found.err" || {
    echo "function size: clang-tidy failed on $1:" >&2
    cat "$found.out" "$found.err" >&2
    return 1
  }
}
export -f check_one
printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -I{} bash -c 'check_one "$1"' _ {} || exit 1

# "FILE:LINE NAME: N lines including whitespace and comments (threshold 50)", one a function,
# FILE from the checkout's root; a header's functions once, whichever sources include it.
findings=$(cat "$out"/*.out | awk -v root="$source_dir/" '
  index($0, ": warning: function '\''") {
    at = index($0, ": warning: function '\''")
    place = substr($0, 1, at - 1)
    name = substr($0, at + length(": warning: function '\''"))
    name = substr(name, 1, index(name, "'\''") - 1)
    names[place] = name
    next
  }
  index($0, ": note: ") {
    at = index($0, ": note: ")
    place = substr($0, 1, at - 1)
    if (!(place in names)) next
    sub(/:[0-9]+$/, "", place)  # the column
    if (index(place, root) == 1) place = substr(place, length(root) + 1)
    print place " " names[substr($0, 1, at - 1)] ": " substr($0, at + length(": note: "))
  }' | sort -u)

# The allowances: "FILE NAME REASON", comments and blank lines aside.
allowances=$(grep -vE '^[[:space:]]*(#|$)' "$allowed_file" || true)
problems=0
while IFS= read -r finding; do
  [[ -n $finding ]] || continue
  file=${finding%%:*}
  name=${finding#* }
  name=${name%%:*}
  if grep -qE "^$(literally "$file")[[:space:]]+$(literally "$name")[[:space:]]" <<<"$allowances"; then
    continue
  fi
  echo "function size: $finding: split it (or name it, with the reason, in $allowed_file)"
  problems=1
done <<<"$findings"
while read -r file name reason; do
  [[ -n $file ]] || continue
  if [[ -z $reason ]]; then
    echo "function size: $allowed_file allows $file $name without a reason"
    problems=1
  fi
  if ! grep -qE "^$(literally "$file"):[0-9]+ $(literally "$name"):" <<<"$findings"; then
    echo "function size: $allowed_file allows $file $name, which is no longer over $limit lines"
    problems=1
  fi
done <<<"$allowances"
((problems == 0)) || exit 1
echo "function size: every function of ${#files[@]} sources and their headers is at most $limit lines"
