#!/usr/bin/env bash
# Line and branch coverage of each fuzz target's own sources, from replaying its corpus.
#
#   scripts/coverage.sh [--missed] [TARGET...]
#
# Configures and builds the `coverage` preset (clang-19, -fprofile-instr-generate
# -fcoverage-mapping, no sanitizers) for the fuzz targets, replays each target's corpus once
# (libFuzzer's -runs=0): the corpus scripts/fuzz.sh keeps (FUZZ_CORPUS/<Target>/, default
# ${XDG_CACHE_HOME:-~/.cache}/browser-bridge/fuzz-corpus) and the checked-in seeds. Then prints
# `llvm-cov report` (regions, functions, lines, branches) for the source files that target exists
# for; with --missed also its functions with lines never run and every line and branch of those
# files that no input reached. Last, the files several targets share (Framing.cpp, Json.cpp) from
# their corpora together. Without TARGET names every target under fuzz/ is measured. Profiles and
# reports stay in build/coverage/fuzz-coverage/ (cleared first).
#
# Needs llvm-profdata-19 and llvm-cov-19 (Debian's llvm-19 package); CI does not run this.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

missed=false
if [ "${1:-}" = --missed ]; then
  missed=true
  shift
fi
corpus_root=${FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/browser-bridge/fuzz-corpus}
for tool in llvm-profdata-19 llvm-cov-19; do
  if ! command -v "$tool" >/dev/null; then
    echo "coverage: $tool is missing (apt-get install llvm-19)" >&2
    exit 1
  fi
done

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

# The library sources a target exists for, under src/.
sources_of() {
  case "$1" in
    BridgeMessage_fuzz) echo wire/BridgeMessage.cpp wire/Json.cpp ;;
    ChromeFrameDecoder_fuzz | LineDecoder_fuzz) echo wire/Framing.cpp ;;
    ConnectHintMemory_fuzz) echo integration/ConnectHint.cpp ;;
    GreetingRewrite_fuzz)
      echo wire/MessageClassification.cpp wire/GreetingRewrite.cpp helper/NativeHostRelay.cpp ;;
    RecordFile_fuzz) echo integration/ExtensionPresence.cpp ;;
    SafariRequest_fuzz) echo safari/SafariWebExtensionHandler.cpp ;;
    ServiceLines_fuzz)
      echo service/BrowserBridgeService.cpp service/BrowserBridgeServiceRequests.cpp \
        service/TapArbiter.cpp ;;
  esac
}

cmake --preset coverage >/dev/null
cmake --build --preset coverage -j 2 --target "${targets[@]}" >/dev/null
build="$root/build/coverage"
out="$build/fuzz-coverage"
rm -rf "$out"
mkdir -p "$out"

for name in "${targets[@]}"; do
  inputs=()
  [ -d "$corpus_root/$name" ] && inputs+=("$corpus_root/$name")
  [ -d "fuzz/seeds/$name" ] && inputs+=("fuzz/seeds/$name")
  count=$(find "${inputs[@]}" -type f | wc -l)
  # Replays every input whole (2 MiB and a bit is the largest any target takes); the target's
  # own checks still abort on a fault, which ends the replay.
  LLVM_PROFILE_FILE="$out/$name.%p.profraw" "$build/bin/$name" -runs=0 -max_len=2097168 \
    "${inputs[@]}" >"$out/$name.replay.log" 2>&1 ||
    { tail -n 20 "$out/$name.replay.log" >&2; echo "coverage: replay of $name failed" >&2; exit 1; }
  llvm-profdata-19 merge -sparse "$out/$name".*.profraw -o "$out/$name.profdata"
  files=()
  for file in $(sources_of "$name"); do files+=("src/$file"); done
  echo "=== $name: $count inputs replayed"
  llvm-cov-19 report "$build/bin/$name" -instr-profile="$out/$name.profdata" \
    "${files[@]}" | sed "s|$root/||" | tee "$out/$name.report.txt"
  if $missed; then
    # The functions with lines never run (their lines, and how many of them were missed), then
    # each line whose count is 0 and each branch one of whose sides never ran.
    llvm-cov-19 report "$build/bin/$name" -instr-profile="$out/$name.profdata" -show-functions \
      -Xdemangler=llvm-cxxfilt-19 "${files[@]}" |
      awk '/^File / { print } NF >= 10 && $(NF-4) ~ /^[0-9]+$/ && $(NF-4) > 0 {
        name = $0; sub(/ +[0-9].*$/, "", name)
        printf "  %-100.100s lines %s, missed %s\n", name, $(NF-5), $(NF-4) }' |
      sed "s|$root/||" | tee "$out/$name.functions.txt"
    llvm-cov-19 show "$build/bin/$name" -instr-profile="$out/$name.profdata" \
      -show-branches=count -format=text "${files[@]}" >"$out/$name.show.txt"
    awk -v file="${files[0]}:" '
      /^\/.*:$/ { file = $0; next }
      /^ *[0-9]+\| *0\|/ { print file " " $0; next }
      /Branch \(/ && (/True: 0,/ || /False: 0\]/) { print file " " $0 }
    ' "$out/$name.show.txt" | sed "s|$root/||" | tee "$out/$name.missed.txt"
  fi
done

# Coverage of file $1 (under src/) from the corpora of all the further targets that were
# measured together.
combined() {
  local file=$1 name objects=() profiles=() target
  name=$(basename "$file")
  shift
  for target in "$@"; do
    [ -f "$out/$target.profdata" ] || continue
    profiles+=("$out/$target.profdata")
    objects+=(-object "$build/bin/$target")
  done
  ((${#profiles[@]} > 1)) || return 0
  llvm-profdata-19 merge -sparse "${profiles[@]}" -o "$out/$name.profdata"
  echo "=== $file from the corpora of ${#profiles[@]} targets together"
  llvm-cov-19 report "${objects[@]:1}" -instr-profile="$out/$name.profdata" \
    "src/$file" | sed "s|$root/||" | tee "$out/$name.report.txt"
}
# The two decoders share Framing.cpp; the JSON targets share the JSON reader and writer.
combined wire/Framing.cpp ChromeFrameDecoder_fuzz LineDecoder_fuzz
combined wire/Json.cpp BridgeMessage_fuzz ConnectHintMemory_fuzz GreetingRewrite_fuzz \
  SafariRequest_fuzz ServiceLines_fuzz
