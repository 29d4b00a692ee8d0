#!/usr/bin/env bash
# Builds and runs every test: the full suite (unit, integration, end to end with a real headless
# Chromium) on an optimised g++ build, the unit and integration suites again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, and a short smoke run
# of every fuzz target built with clang. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${BB_FUZZ_SECONDS:-15}

section() { printf '\n=== %s ===\n' "$*"; }

section "configure and build (release)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

section "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -LE e2e -j "$jobs" --output-on-failure --timeout 300

section "ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -LE e2e -j "$jobs" --output-on-failure --timeout 300

section "fuzz targets, ${fuzz_seconds}s each (clang-19)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in build/fuzz/bin/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds=fuzz/corpus/${name%_fuzz}
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "$name"
  log=$(mktemp)
  if ! "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz target $name failed" >&2
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|Done ' "$log" || true
  rm -rf "$corpus" "$log"
done

section "full suite (release): unit, integration, end to end"
ctest --preset release
