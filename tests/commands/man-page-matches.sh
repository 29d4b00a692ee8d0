#!/usr/bin/env bash
# The manual page kept in the tree is the one this build wrote from the program's --help:
#
#   man-page-matches.sh KEPT WRITTEN
#
# On a difference, prints it and the command that writes the kept page again.
set -euo pipefail
kept=$1
written=$2
if ! difference=$(diff -u "$kept" "$written"); then
  echo "$kept is not what --help makes now; after changing a --help text, run" >&2
  echo "  cmake --build <build folder> --target bb-update-man-pages" >&2
  echo "$difference" >&2
  exit 1
fi
echo "$(basename "$kept") is what --help makes"
