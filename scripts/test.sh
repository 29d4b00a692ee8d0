#!/usr/bin/env bash
# Builds and runs every test: the full suite (unit, integration, end to end with a real headless
# Chromium) on an optimised g++ build, after a -O3 build with warnings as errors; the unit and
# integration suites again under AddressSanitizer + UndefinedBehaviorSanitizer (clang-19), whose
# build also makes the libFuzzer targets, each run for a short smoke period; and the threaded
# suites (helper relay, socket server, bridge service) under ThreadSanitizer; the unit and
# integration suites again with clang-19 and libc++, the Mac's C++ library. Where a Swift
# toolchain is found, the Dispatch loop's tests and the Swift package's build, tests and
# benchmark (scripts/swift.sh). Installs what is missing first. Last, installs the release build,
# builds and runs a host application against it, and the C interface's test program and example
# with pkg-config (tests/c/run-installed.sh), and makes and checks the Debian packages
# (scripts/package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${BB_FUZZ_SECONDS:-15}
threaded_tests=(integration_VeltoBridge_test integration_BridgeSocketServer_test
  integration_BridgeService_test unit_BrowserBridgeService_test unit_NativeHostRelay_test
  integration_Chaos_test integration_Fairness_test integration_BridgeSocketListeners_test
  integration_Budget_test integration_Leaving_test unit_MainLoop_test integration_AsioLoopHost
  integration_GLibLoopHost integration_QtLoopHost)

section() { printf '\n=== %s ===\n' "$*"; }

section "configure and build (release, g++)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

section "warnings as errors at -O3 (g++, Release): built only"
# What a distribution's release build sees: GCC's warnings change with the optimisation level.
cmake --preset optimised >/dev/null
cmake --build --preset optimised -j "$jobs"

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

section "libc++ (clang-19): unit and integration suites, function sizes"
# The Mac's standard library is libc++: this build keeps the code portable to it. GoogleTest is
# built from Debian's sources with the same library (see tests/CMakeLists.txt). Its compile
# database also serves clang-tidy-19's function-size check (tests/style/function-size.sh).
cmake --preset libcxx >/dev/null
cmake --build --preset libcxx -j "$jobs"
ctest --preset libcxx -j "$jobs"

section "full suite (release): unit, integration, end to end"
ctest --preset release

section "Swift hosts: the Dispatch loop's tests and the Swift package (where swift is found)"
# Its own build (build/swift) with the Swift toolchain's libdispatch: nothing of the builds above,
# nor of the packages below, uses the toolchain. Says plainly when there is none.
BB_JOBS=$jobs bash scripts/swift.sh

# --- Installed library and Debian packages (reuses build/release) ----------------------------
# Consumer builds against the installed release build, the Debian source and binary packages
# (dpkg-buildpackage, lintian, hardening, a second build compared byte for byte) and their
# autopkgtest: scripts/package.sh, which also runs on its own. The packages are built without
# their tests here (the same suites ran above, three times).
section "the C interface installed: its C test program and the README's example, with pkg-config"
bash tests/c/run-installed.sh build/release
BB_PACKAGE_CHECK=0 bash scripts/package.sh build/release
