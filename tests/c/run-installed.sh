#!/usr/bin/env bash
# The C interface as a C host uses it: installs BUILD_DIR into a temporary prefix, checks what the
# C interface installs there (the library under its SONAME and its link, the header,
# browser-bridge-c.pc, the exports), builds the C test program and the README's installer example
# against it with pkg-config (gcc, C11, -pedantic, warnings as errors) and runs them: the test
# program in full, the example in a fresh folder holding one browser's data folder.
#
#   run-installed.sh [BUILD_DIR]   (default build/release; configured with BB_INSTALL_C_LIBRARY,
#                                   as the presets are)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
fail() { echo "installed C interface: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name browser-bridge-c.pc)
[[ -n $pc ]] || fail "no browser-bridge-c.pc installed (configure with -DBB_INSTALL_C_LIBRARY=ON)"
libdir=$(dirname "$(dirname "$pc")")
for file in "$libdir/libbrowserbridge.so.0" "$prefix/include/browser_bridge/browser_bridge.h"; do
  [[ -f $file ]] || fail "${file#"$prefix"/} is not installed"
done
[[ $(readlink "$libdir/libbrowserbridge.so") == libbrowserbridge.so.0 ]] ||
  fail "lib/libbrowserbridge.so is no link to libbrowserbridge.so.0"
bash tests/c/exported-symbols.sh "$libdir/libbrowserbridge.so.0" src/capi/browser_bridge.map \
  "$prefix/include/browser_bridge/browser_bridge.h" libbrowserbridge.so.0

# The file names the prefix it was made for; a tree installed elsewhere passes its own.
pkg() {
  PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --define-variable=prefix="$prefix" "$@" \
    browser-bridge-c
}
version=$(sed -n 's/^#define BB_VERSION_STRING "\(.*\)"$/\1/p' \
  include/browser_bridge/browser_bridge.h)
[[ $(pkg --modversion) == "$version" ]] ||
  fail "browser-bridge-c.pc says version $(pkg --modversion), the header $version"
flags=$(pkg --cflags --libs)
for program in browser_bridge_test install-manifests; do
  # shellcheck disable=SC2086 # the flags are words
  gcc -std=c11 -Wall -Wextra -pedantic -Werror -O2 "tests/c/$program.c" -o "$work/$program" \
    $flags -pthread
done
echo "the C test program and the README's example built with" \
  "pkg-config --cflags --libs browser-bridge-c"

LD_LIBRARY_PATH=$libdir "$work/browser_bridge_test" "$prefix/libexec/browser-bridge/VeltoBridge"

# The example, in a home of its own: one browser started once, its manifest written, then kept.
mkdir -p "$work/home" "$work/support/chromium/Default"
example() {
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u VELTO_PLATFORM_LAYOUT -u FLATPAK_ID -u SNAP_NAME \
    HOME="$work/home" LD_LIBRARY_PATH="$libdir" "$work/install-manifests" "$@"
}
helper=$prefix/libexec/browser-bridge/VeltoBridge
manifest=$work/support/chromium/NativeMessagingHosts/ai.omrik.velto.json
[[ $(example "$helper" "$work/support") == "Chromium: written $manifest" ]] ||
  fail "the example did not write Chromium's manifest"
grep -qF "\"path\" : \"$helper\"" "$manifest" || fail "the manifest does not name $helper"
[[ $(example "$helper" "$work/support") == "Chromium: unchanged $manifest" ]] ||
  fail "the example's second run did not keep the manifest"
status=0
out=$(example VeltoBridge "$work/support" 2>&1) || status=$?
[[ $status == 2 && $out == "helper_path must be an absolute path" ]] ||
  fail "a relative helper: exit $status, '$out'"
echo "the README's example: written, then unchanged; a relative helper refused"
