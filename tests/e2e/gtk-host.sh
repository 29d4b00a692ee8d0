#!/usr/bin/env bash
# The GTK 4 example host (examples/gtk-host) on a virtual display with the real helper, checked
# by what it shows, as it prints it: its window comes up and serves; the helper greets and the
# status list shows Chromium connected; the extension reports a tap and a press of the verdict
# button shows mine; SIGTERM ends it, the service released once GTK's loop has returned.
#
#   gtk-host.sh GTK_HOST HELPER
set -euo pipefail

host=$1
helper=$2
folder=$(mktemp -d)
xvfb=
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$folder"
}
trap cleanup EXIT

# A display of its own: Xvfb picks a free number and writes it on descriptor 3.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$folder/display" 2>"$folder/xvfb.log" &
xvfb=$!
until [[ -s $folder/display ]]; do
  kill -0 "$xvfb" 2>/dev/null || { cat "$folder/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done

: >"$folder/output"
DISPLAY=:$(cat "$folder/display") GDK_BACKEND=x11 GTK_A11Y=none NO_AT_BRIDGE=1 \
  "$host" "$folder" >"$folder/output" 2>"$folder/errors" &
pid=$!
# Waits until the program has printed the line $1.
await_line() {
  local waited=0
  until grep -qxF "$1" "$folder/output"; do
    if ! kill -0 "$pid" 2>/dev/null || ((waited++ > 150)); then
      cat "$folder/output" "$folder/errors" >&2
      echo "gtk-host: no line '$1'" >&2
      exit 1
    fi
    sleep 0.1
  done
}
await_line "serving at $folder/browser.sock"
await_line "statuses: no browser yet"

# A browser starting the helper: messages framed as Chromium frames them (length, 4 bytes).
frame() { printf "$(printf '\\x%02x\\x%02x\\x00\\x00' $((${#1} & 255)) $((${#1} >> 8)))%s" "$1"; }
exec 4> >(VELTO_BRIDGE_SOCKET=$folder/browser.sock VELTO_BRIDGE_BROWSER=org.chromium.Chromium \
  "$helper" chrome-extension://jnfkhagpcedblmoijpkgfhanclebodmh/ >/dev/null)
frame '{"t":"hello","v":1,"ext":"3.1","key":"Alt"}' >&4
await_line "statuses: Chromium: connected"

# The extension saw the click; the user presses the button.
frame "{\"t\":\"tap\",\"at\":$(date +%s%3N),\"r\":\"mine\"}" >&4
kill -USR1 "$pid"
await_line "verdict: mine"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
exec 4>&-
((status == 0)) || { cat "$folder/output" "$folder/errors" >&2; echo "gtk-host exited with $status" >&2; exit 1; }
await_line() { grep -qxF "$1" "$folder/output"; }
await_line stopped || { echo "gtk-host did not stop" >&2; exit 1; }
echo "gtk-host: its window served, showed Chromium connected and the verdict mine, and stopped"
