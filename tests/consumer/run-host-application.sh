#!/usr/bin/env bash
# Runs the README's host application (built from host-application.cpp) as a user copying it would,
# in a fresh folder: it must serve there, a helper must reach it and be greeted, SIGTERM must end
# it with status 0, and nothing may change outside that folder.
#
#   run-host-application.sh HOST_APPLICATION HELPER
set -euo pipefail

application=$1
helper=$2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/chromium"  # a browser that ran once, under the folder given

: >"$folder/output"  # there before the program starts, for the waits below
"$application" "$folder" "$helper" >"$folder/output" 2>&1 &
pid=$!
# Waits until the file $1 holds the line $2 (the program either gets there or fails).
await_line() {
  until grep -qxF "$2" "$1"; do
    kill -0 "$pid" 2>/dev/null || { cat "$1" >&2; echo "host application ended early" >&2; exit 1; }
    sleep 0.1
  done
}
await_line "$folder/output" "serving at $folder/browser.sock until interrupted"
[[ -S $folder/browser.sock ]] || { echo "no socket at $folder/browser.sock" >&2; exit 1; }
[[ -f $folder/chromium/NativeMessagingHosts/ai.omrik.velto.json ]] ||
  { echo "no manifest under $folder/chromium" >&2; exit 1; }

# A browser starting the helper: the extension's greeting, framed as Chromium frames messages.
hello='{"t":"hello","v":1,"ext":"3.1","key":"Alt"}'
{
  printf "$(printf '\\x%02x\\x00\\x00\\x00' "${#hello}")%s" "$hello"
  # Stays connected until the application has seen the greeting.
  until grep -qxF "Chromium is connected" "$folder/output"; do sleep 0.1; done
} | VELTO_BRIDGE_SOCKET=$folder/browser.sock VELTO_BRIDGE_BROWSER=org.chromium.Chromium \
  "$helper" chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/ >/dev/null

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
cat "$folder/output"
((status == 0)) || { echo "host application exited with $status" >&2; exit 1; }
grep -qxF stopped "$folder/output" || { echo "host application did not stop" >&2; exit 1; }
[[ ! -e $folder/browser.sock ]] || { echo "socket left behind" >&2; exit 1; }
echo "host application: served in $folder, greeted the helper, stopped on SIGTERM"
