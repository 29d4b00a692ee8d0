#!/usr/bin/env bash
# What Swift hosts use, tested where a Swift toolchain is found (`swift` in PATH): the Dispatch
# loop's tests on the toolchain's libdispatch; the Swift package (swift/) built in Swift 6
# language mode with warnings as errors, and its tests run against the C interface's library of
# a CMake build, with the real helper on a real socket; then its benchmark. Says so and does
# nothing where there is no toolchain.
#
#   swift.sh [BUILD_DIR]   (default build/swift: configured from the release preset with the
#                           Dispatch loop on; only what the Swift package needs is built)
#
# BB_SWIFT_TOOLCHAIN names the toolchain's usr folder when it is not the one `swift` is in;
# BB_SWIFT_BENCH_ROUNDS the benchmark's rounds (300; 0 leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! swift=$(command -v swift); then
  echo "no Swift toolchain (swift is not in PATH): the Dispatch loop's tests and the Swift" \
    "package are skipped"
  exit 0
fi
toolchain=${BB_SWIFT_TOOLCHAIN:-$(dirname "$(dirname "$(readlink -f "$swift")")")}
build=${1:-build/swift}
jobs=${BB_JOBS:-$(nproc)}
rounds=${BB_SWIFT_BENCH_ROUNDS:-300}
echo "Swift toolchain: $toolchain ($("$swift" --version 2>/dev/null | head -1))"

# The toolchain's libdispatch for the Dispatch loop.
cmake --preset release -B "$build" -DBB_LOOP_DISPATCH=ON -DBB_DISPATCH_ROOT="$toolchain" \
  >/dev/null
cmake --build "$build" -j "$jobs" --target browserbridge VeltoBridge unit_DispatchLoop_test \
  capi_serve_example
ctest --test-dir "$build" --output-on-failure \
  -R '^(unit_DispatchLoop_test\.|capi\.dispatch-header-|capi\.serve-example$)'

# The package, against that build's libbrowserbridge.so and bin/VeltoBridge. The package
# manager's own warnings count too.
export BB_LIBRARY_DIR=$PWD/$build
log=$(mktemp)
trap 'rm -f "$log"' EXIT
no_warnings() {
  if grep -E '(^|[ :])warning:' "$log"; then
    echo "swift: warnings (above)" >&2
    exit 1
  fi
}
(cd swift && swift build --build-tests -Xswiftc -warnings-as-errors 2>&1) | tee "$log"
no_warnings
# The tests are XCTest cases: Swift Testing, which would only say that it ran none, stays off.
(cd swift && swift test --skip-build --disable-swift-testing 2>&1) | tee "$log"
# The command-line host (the README's Swift example), greeted through the real helper.
bash tests/consumer/serve-example.sh swift/.build/debug/velto-swift-host "$build/bin/VeltoBridge" 0
if ((rounds > 0)); then
  (cd swift && swift build -c release --product velto-swift-bench -Xswiftc -warnings-as-errors \
    2>&1) | tee "$log"
  no_warnings
  swift/.build/release/velto-swift-bench "$rounds"
fi
