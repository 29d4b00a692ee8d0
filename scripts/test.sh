#!/usr/bin/env bash
# Builds and runs every test: the full suite (unit, integration, end to end with a real headless
# Chromium) on an optimised g++ build; the unit and integration suites again under
# AddressSanitizer + UndefinedBehaviorSanitizer (clang-19), whose build also makes the libFuzzer
# targets, each run for a short smoke period; and the threaded suites (helper relay, socket
# server, bridge service) under ThreadSanitizer; the unit and integration suites again with
# clang-19 and libc++, the Mac's C++ library. Installs what is missing first. Last, installs the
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

section "libc++ (clang-19): unit and integration suites"
# The Mac's standard library is libc++: this build keeps the code portable to it. GoogleTest is
# built from Debian's sources with the same library (see tests/CMakeLists.txt).
cmake --preset libcxx >/dev/null
cmake --build --preset libcxx -j "$jobs"
ctest --preset libcxx -j "$jobs"

section "full suite (release): unit, integration, end to end"
ctest --preset release

# --- Installed library: consumer builds and Debian packages (reuses build/release) -----------
section "install, consumer builds (find_package, pkg-config) and Debian packages"
# Configured for the system prefix, as packages are made: GNUInstallDirs then gives Debian's
# multiarch library folder (only install paths change, nothing is rebuilt). Installs the release
# build into a temporary prefix and builds the small host application in tests/consumer against
# it, with find_package (g++, and clang++-19, whose Asio co_await switches come from the package;
# with pkg-config hidden, which the CMake package must not need) and with pkg-config (g++),
# running each: it cancels a tap verdict that would wait five seconds and exits 0 only when that
# completed at once with timeout. Then makes the Debian packages and checks their Depends lines
# and that every file is where the README says.
cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build --preset release -j "$jobs"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
stage=$(mktemp -d)
cmake --install build/release --prefix "$stage/prefix" >/dev/null
# Only the public headers are installed: exactly those of include/browser_bridge/.
diff <(cd include/browser_bridge && ls) <(cd "$stage/prefix/include/browser_bridge" && ls) ||
  { echo "the installed headers are not exactly include/browser_bridge/" >&2; exit 1; }
for compiler in g++ clang++-19; do
  cmake -S tests/consumer -B "$stage/cmake-$compiler" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$stage/prefix" \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON >/dev/null
  cmake --build "$stage/cmake-$compiler" >/dev/null
  echo "consumer, find_package, $compiler (and each installed header on its own):"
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
  usr/share/browser-bridge/velto-demo-extension/worker.js \
  usr/share/man/man1/velto-host.1.gz usr/share/man/man1/VeltoSafari.1.gz \
  usr/share/doc/browser-bridge/copyright usr/share/doc/browser-bridge/changelog.gz
deb_holds "$dev_deb" usr/include/browser_bridge/BrowserBridgeService.hpp \
  "usr/lib/$multiarch/libBrowserBridge.a" \
  "usr/lib/$multiarch/cmake/BrowserBridge/BrowserBridgeConfig.cmake" \
  "usr/lib/$multiarch/cmake/BrowserBridge/BrowserBridgeConfigVersion.cmake" \
  "usr/lib/$multiarch/cmake/BrowserBridge/BrowserBridgeTargets.cmake" \
  "usr/lib/$multiarch/pkgconfig/browser-bridge.pc" \
  usr/share/doc/browser-bridge-dev/copyright usr/share/doc/browser-bridge-dev/changelog.gz
printf '%-34s Depends: %s\n' "$(basename "$runtime_deb")" "$runtime_depends" \
  "$(basename "$dev_deb")" "$dev_depends"

section "Debian packages: lintian, hardening, the helper's needs, manual pages"
# lintian at error and warning level. (As root it adds a notice that it prefers not to run as
# root; nothing else changes.)
lintian_report=$(lintian --fail-on error,warning "$runtime_deb" "$dev_deb" 2>&1) ||
  package_problem "lintian: $lintian_report"
grep -v '^running with root privileges' <<<"$lintian_report" || true
echo "lintian: no error, no warning"
unpacked=$(mktemp -d)
dpkg-deb -x "$runtime_deb" "$unpacked"
programs=("$unpacked/usr/bin/velto-host" "$unpacked/usr/bin/VeltoSafari"
  "$unpacked/usr/libexec/browser-bridge/VeltoBridge")
# Debian 12's glibc start files carry no CET marking, so no program linked there can show
# control-flow protection as a whole (our objects do carry it): hardening-check skips that one.
# Its stack-clash test knows another shape of probe than g++ 12's loop (sub rsp,0x1000; or QWORD
# PTR [rsp],0x0), so it says "unknown"; the loop is looked for here (functions with a frame above
# a page have it, and each of the programs has some).
hardening-check --nocfprotection --quiet "${programs[@]}" ||
  package_problem "hardening-check failed (above)"
probes=$(for program in "${programs[@]}"; do
  objdump -d --no-show-raw-insn -M intel "$program"
done | grep -c 'or  *QWORD PTR \[rsp\],0x0' || true)
((probes > 0)) || package_problem "no stack-clash probe in any program"
echo "hardening-check: passed on the three programs ($probes stack-clash probe loops)"
# The helper runs inside sandboxes against their runtime's C library: it needs libc and libm (and
# the loader) only, and no glibc symbol version above 2.34.
helper=$unpacked/usr/libexec/browser-bridge/VeltoBridge
needed=$(readelf -d "$helper" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
unexpected=$(grep -vxE 'libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2' <<<"$needed" || true)
[[ -z $unexpected ]] || package_problem "the helper needs $(paste -sd' ' <<<"$unexpected")"
newest_glibc=$(objdump -T "$helper" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
  sort -V | tail -1)
[[ $(printf '%s\n' "$newest_glibc" 2.34 | sort -V | tail -1) == 2.34 ]] ||
  package_problem "the helper needs glibc $newest_glibc: $(objdump -T "$helper" |
    grep -E "GLIBC_2\.(3[5-9]|[4-9][0-9])")"
echo "helper: needs $(paste -sd' ' <<<"$needed"), glibc symbols up to $newest_glibc"
# velto-host(1) has a section for every command that velto-host --help lists.
page=$(MANWIDTH=80 man -l "$unpacked/usr/share/man/man1/velto-host.1.gz" 2>&1)
commands=$("$unpacked/usr/bin/velto-host" --help |
  awk '/^commands:/ { listed = 1; next } /^$/ { listed = 0 } listed && /^  [^ ]/ { print $1 }')
[[ -n $commands ]] || package_problem "velto-host --help lists no commands"
for command in $commands; do
  grep -qx "   velto-host $command" <<<"$page" ||
    package_problem "velto-host(1) has no section for $command"
done
echo "velto-host(1): a section for each of $(paste -sd' ' <<<"$commands")"
rm -rf "$unpacked"
