#!/usr/bin/env bash
# A README's serving example (the C host tests/c/serve.c, the Swift host velto-swift-host) run as a
# host application is: it listens at a socket in a temporary folder, the real helper connects as
# a browser starts it and its extension greets; the example prints the greeting, and ends when
# interrupted (SIGINT) with INTERRUPTED_STATUS (default 130: killed by the signal).
#
#   serve-example.sh EXAMPLE HELPER [INTERRUPTED_STATUS]
set -euo pipefail
example=$1 helper=$2 interrupted=${3:-130}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "serve example: $*" >&2; cat "$work/out" >&2; exit 1; }

# A background command of a script starts with SIGINT ignored: the example gets it as a terminal's
# program would.
env --default-signal=INT "$example" "$work/b.sock" >"$work/out" 2>&1 &
pids+=($!)
# "listening at PATH" (the C example's own line; the Swift host's log says "bridge listening at").
for _ in $(seq 500); do grep -q 'listening at ' "$work/out" && break; sleep 0.02; done
grep -qE "^(bridge )?listening at $work/b.sock\$" "$work/out" || fail "not listening"

# The extension's greeting as one native-messaging frame (a 4-byte little-endian length, then
# the JSON); the helper's input stays open, as a browser keeps it.
hello='{"t":"hello","v":1,"ext":"1.4.2"}'
mkfifo "$work/in"
VELTO_BRIDGE_SOCKET=$work/b.sock VELTO_BRIDGE_BROWSER=com.google.Chrome \
  "$helper" chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/ <"$work/in" >/dev/null &
pids+=($!)
exec 3>"$work/in"
printf "$(printf '\\x%02x\\x00\\x00\\x00' ${#hello})%s" "$hello" >&3
for _ in $(seq 500); do grep -q '^greeted: ' "$work/out" && break; sleep 0.02; done
grep -qxF "greeted: Chrome" "$work/out" || fail "no greeting printed"
exec 3>&-
kill -INT "${pids[0]}"
wait "${pids[0]}" && status=0 || status=$?
[[ $status == "$interrupted" ]] || fail "interrupted, it exited with $status"
echo "$(basename "$example") listened, printed the greeting, and ended when interrupted"
