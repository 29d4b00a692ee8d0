#!/bin/sh
# Plants the worst case a sandboxed browser can offer the presence scan, for measuring
# `velto-host presence` with /usr/bin/time -v (see bench/README.md, "Presence scan against a
# hostile install"):
#   <home>/.var/app/com.google.Chrome/config/google-chrome/Profile 1..N, each with Preferences and
#   Secure Preferences that are hard links of one 16 MiB JSON file ("[[],[],...]", valid and as
#   costly to hold as a document as JSON gets), so the sandbox pays for one file only;
#   <home>/.config/chromium/Default/Preferences, a native install that records the Chrome Web
#   Store extension, which the scan must still find.
# Usage: plant_hostile_profiles.sh <empty home folder> [profiles, default 16]
set -eu
home=$1
profiles=${2:-16}
data="$home/.var/app/com.google.Chrome/config/google-chrome"
mkdir -p "$data" "$home/.config/chromium/Default"
printf '{"extensions":{"settings":{"jnfkhagpcedblmoijpkgfhanclebodmh":{}}}}' \
  >"$home/.config/chromium/Default/Preferences"
big="$home/.var/app/com.google.Chrome/big.json"
# 1 + 3 * 5592404 + 3 = 16,777,216 bytes.
{
  printf '['
  yes '[],' | head -n 5592404 | tr -d '\n'
  printf '[]]'
} >"$big"
i=1
while [ "$i" -le "$profiles" ]; do
  mkdir -p "$data/Profile $i"
  ln -f "$big" "$data/Profile $i/Preferences"
  ln -f "$big" "$data/Profile $i/Secure Preferences"
  i=$((i + 1))
done
