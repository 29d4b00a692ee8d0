#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need, when it is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  dpkg-dev file
  # the Debian packages: dpkg-buildpackage with dh (debhelper), their autopkgtest, and checks:
  # lintian, hardening-check (devscripts), man; ccache serves the package builds when present
  debhelper autopkgtest lintian devscripts man-db ccache
  libasio-dev nlohmann-json3-dev libplist-dev liburiparser-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the loop adapters (GLib, Qt 6), their hosts' headers in the consumer checks, and the GTK 4
  # example host, run on a virtual display
  libglib2.0-dev qt6-base-dev libgtk-4-dev xvfb xauth
  clang-19 libclang-rt-19-dev
  libc++-19-dev libc++abi-19-dev googletest
  # the function-size check among the libc++ build's tests (tests/style/function-size.sh)
  clang-tidy-19
  chromium socat python3 procps xdg-utils bubblewrap strace
  # the Unicode data that the lower-case table is checked against
  unicode-data
  flatpak ostree busybox-static dbus-daemon dbus-session-bus-common
)

# Installed for this machine's own architecture (or for all): with foreign architectures enabled,
# a bare name may stand for several installed instances (libc6:amd64 and libc6:arm64).
native=$(dpkg --print-architecture)
installed() {
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$1" 2>/dev/null |
    awk -v native="$native" '$2 == "ii" && ($1 == native || $1 == "all") { found = 1 }
                             END { exit !found }'
}

# Each for the native architecture (apt-get takes a bare name as that), named as such.
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package:$native")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
