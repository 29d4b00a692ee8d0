#!/usr/bin/env bash
# Every static_assert of the library and the programs (src/, include/, apps/) carries a message,
# its last argument a string literal, so that a failure says what is wrong rather than only
# where. Prints each one without; fails when there is one.
#
# Usage: static-assert-messages.sh [source root]   (default: the checkout this script is in)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

mapfile -t files < <(find src include apps -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

# Reads each file character by character, past comments, string and character literals (raw ones
# too). Within the parentheses of a static_assert it keeps what follows the last comma outside
# any inner parentheses, literals as "S" and other code as "x": the message is there when that is
# string literals only.
awk '
  function report() {
    seen++
    if (!(commas > 0 && tail ~ /^S+$/)) {
      printf "%s:%d: a static_assert without a message\n", FILENAME, startLine
      missing++
    }
  }
  FNR == 1 { state = "code"; depth = 0; word = "" }
  {
    text = $0 "\n"
    n = length(text)
    for (i = 1; i <= n; i++) {
      c = substr(text, i, 1)
      if (state == "line") { if (c == "\n") state = "code"; continue }
      if (state == "block") { if (c == "*" && substr(text, i + 1, 1) == "/") { state = "code"; i++ } continue }
      if (state == "string" || state == "char") {
        if (c == "\\") { i++; continue }
        if ((state == "string" && c == "\"") || (state == "char" && c == "\x27")) state = "code"
        continue
      }
      if (state == "raw") {
        if (substr(text, i, length(closer)) == closer) { i += length(closer) - 1; state = "code" }
        continue
      }
      # code
      if (c == "/" && substr(text, i + 1, 1) == "/") { state = "line"; continue }
      if (c == "/" && substr(text, i + 1, 1) == "*") { state = "block"; i++; continue }
      if (c == "\"") {
        if (word ~ /R$/) {
          open = index(substr(text, i + 1), "(")
          closer = ")" substr(text, i + 1, open - 1) "\""
          i += open
          state = "raw"
        } else {
          state = "string"
        }
        if (depth > 0) tail = tail "S"
        word = ""
        continue
      }
      if (c == "\x27" && word !~ /[0-9A-Fa-f]$/) { state = "char"; if (depth > 0) tail = tail "x"; word = ""; continue }
      if (c ~ /[A-Za-z0-9_]/) { word = word c; if (depth > 0) tail = tail "x"; continue }
      if (c ~ /[ \t\n]/) { if (word != "") last = word; word = ""; continue }
      if (word != "") last = word
      word = ""
      if (depth == 0) {
        if (c == "(" && last == "static_assert") { depth = 1; commas = 0; tail = ""; startLine = FNR }
        last = ""
        continue
      }
      if (c == "(" || c == "[" || c == "{") { depth++; tail = tail "x"; continue }
      if (c == ")" || c == "]" || c == "}") {
        if (--depth == 0) report(); else tail = tail "x"
        continue
      }
      if (c == "," && depth == 1) { commas++; tail = ""; continue }
      tail = tail "x"
    }
  }
  END {
    if (missing == 0) printf "static_assert messages: each of the %d static_asserts has one\n", seen
    exit missing > 0
  }
' "${files[@]}" || {
  echo "static_assert messages: give each of these a message that names what is wrong" >&2
  exit 1
}
