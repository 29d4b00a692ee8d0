#!/usr/bin/env bash
# Builds and runs every test: the full suite (unit, integration, end to end with a real headless
# Chromium) on an optimised g++ build; the unit and integration suites again under
# AddressSanitizer + UndefinedBehaviorSanitizer (clang-19), whose build also makes the libFuzzer
# targets, each run for a short smoke period; and the threaded suites (helper relay, socket
# server, bridge service) under ThreadSanitizer. Installs what is missing first. Last, installs the
# release build, builds and runs a host application against it and makes the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${BB_FUZZ_SECONDS:-15}
threaded_tests=(integration_VeltoBridge_test integration_BridgeSocketServer_test
  integration_BridgeService_test unit_BrowserBridgeService_test unit_NativeHostRelay_test
  integration_Chaos_test)

section() { printf '\n=== %s ===\n' "$*"; }

section "configure and build (release, g++)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

section "AddressSanitizer + UndefinedBehaviorSanitizer (clang-19)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -LE e2e -j "$jobs" --output-on-failure --timeout 300

section "fuzz targets, breadth phase only, ${fuzz_seconds}s each"
bash scripts/fuzz.sh --breadth-only build/asan "$fuzz_seconds"

section "ThreadSanitizer (g++): helper relay, socket server, bridge service, chaos"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target VeltoBridge velto-host "${threaded_tests[@]}"
pattern=$(IFS='|'; echo "${threaded_tests[*]}")
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -R "^($pattern)\\." -j "$jobs" --output-on-failure --timeout 300

section "full suite (release): unit, integration, end to end"
ctest --preset release

# --- Installed library: consumer builds and Debian packages (reuses build/release) -----------
section "install, consumer builds (find_package, pkg-config) and Debian packages"
# Installs the release build into a temporary prefix and builds the small host application in
# tests/consumer against it, with find_package (g++, and clang++-19, whose Asio co_await switches
# come from the package) and with pkg-config (g++), running each: it cancels a tap verdict that
# would wait five seconds and exits 0 only when that completed at once with timeout. Then makes
# the Debian packages and checks their Depends lines and that every file is where the README
# says.
stage=$(mktemp -d)
cmake --install build/release --prefix "$stage/prefix" >/dev/null
for compiler in g++ clang++-19; do
  cmake -S tests/consumer -B "$stage/cmake-$compiler" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$stage/prefix" >/dev/null
  cmake --build "$stage/cmake-$compiler" >/dev/null
  echo "consumer, find_package, $compiler:"
  "$stage/cmake-$compiler/bridge-consumer"
done
pc_dir=$(dirname "$(find "$stage/prefix" -name browser-bridge.pc)")
pc_flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --static --cflags --libs browser-bridge)
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++23 -O2 tests/consumer/main.cpp -o "$stage/pkg-config-consumer" $pc_flags
echo "consumer, pkg-config --static, g++:"
"$stage/pkg-config-consumer"
rm -rf "$stage"

rm -rf build/release/packages
(cd build/release && cpack -G DEB >/dev/null)
runtime_deb=$(echo build/release/packages/browser-bridge_*.deb)
dev_deb=$(echo build/release/packages/browser-bridge-dev_*.deb)
package_problem() { echo "Debian packages: $*" >&2; exit 1; }
# Prints the value of the control field $2 of the package $1.
deb_field() { dpkg-deb -I "$1" | sed -n "s/^ $2: //p"; }
# Fails unless the package $1 holds each of the remaining paths.
deb_holds() {
  local deb=$1 listing path
  shift
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for path in "$@"; do
    grep -qxF "./$path" <<<"$listing" || package_problem "$(basename "$deb") lacks /$path"
  done
  if grep -E '_(test|bench|fuzz)$' <<<"$listing"; then
    package_problem "$(basename "$deb") holds tests, benchmarks or fuzz targets"
  fi
}
runtime_depends=$(deb_field "$runtime_deb" Depends)
[[ $runtime_depends =~ (^|[ ,])libc6([ ,]|$) ]] ||
  package_problem "the run-time package's Depends lacks libc6: '$runtime_depends'"
dev_depends=$(deb_field "$dev_deb" Depends)
for dependency in libasio-dev nlohmann-json3-dev liburiparser-dev; do
  [[ $dev_depends == *"$dependency"* ]] ||
    package_problem "the -dev package's Depends lacks $dependency: '$dev_depends'"
done
deb_holds "$runtime_deb" usr/bin/velto-host usr/bin/VeltoSafari \
  usr/libexec/browser-bridge/VeltoBridge \
  usr/share/browser-bridge/velto-demo-extension/manifest.json \
  usr/share/browser-bridge/velto-demo-extension/worker.js
deb_holds "$dev_deb" usr/include/browser_bridge/BrowserBridgeService.hpp \
  usr/lib/libBrowserBridge.a usr/lib/cmake/BrowserBridge/BrowserBridgeConfig.cmake \
  usr/lib/cmake/BrowserBridge/BrowserBridgeConfigVersion.cmake \
  usr/lib/cmake/BrowserBridge/BrowserBridgeTargets.cmake usr/lib/pkgconfig/browser-bridge.pc
printf '%-34s Depends: %s\n' "$(basename "$runtime_deb")" "$runtime_depends" \
  "$(basename "$dev_deb")" "$dev_depends"
