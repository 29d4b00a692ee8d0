#!/usr/bin/env bash
# Runs libFuzzer targets one after another, each for SECONDS in two phases, on a corpus kept
# between runs.
#
#   scripts/fuzz.sh [--breadth-only] BUILD_DIR SECONDS [TARGET...]
#
# BUILD_DIR holds bin/<Target>_fuzz (the `asan` preset's build for smoke runs, the `fuzz` preset's
# for long campaigns); without TARGET names every target there runs.
#
# Phases, each a libFuzzer run of its own:
#   breadth  inputs of at most FUZZ_BREADTH_MAX_LEN bytes (default 4096), mutated from the
#            checked-in seeds (fuzz/seeds/<Target>/) and the kept corpus's inputs of that size:
#            many small runs through every branch of a decoder. Gets the time depth does not.
#   depth    inputs up to the bridge's 1 MiB limits (and beyond, for the targets that frame
#            several messages or carry two texts), mutated from large seeds generated here
#            (nesting 300,000 deep, 1 MiB texts, large frames and lines cut into read-sized
#            pieces, more tap reports than the service keeps; too big to keep in the tree) and the
#            kept corpus's inputs past the breadth size. Gets FUZZ_DEPTH_PERCENT of SECONDS
#            (default 20). --breadth-only skips it (CI's smoke runs).
# Corpus: FUZZ_CORPUS/<Target>/ (default ${XDG_CACHE_HOME:-~/.cache}/browser-bridge/fuzz-corpus),
# outside the tree. After the phases, that folder, both phases' finds and all seeds are merged
# (libFuzzer's -merge=1) into a fresh folder that replaces it: the smallest set of inputs that
# keeps every feature any of them reached, so each run builds on the last. A lock file per target
# lets runs that share the folder take turns at merging.
# Dictionaries: a target with fuzz/dicts/<Target>.dict fuzzes with it joined to
# fuzz/dicts/json.dict (JSON's punctuation), through -dict. The targets that read bridge messages
# share fuzz/dicts/messages.dict (see dictionary_of).
#
# Prints one line per target and phase (seconds, executions, executions per second, libFuzzer's
# `cov` edges and `ft` features at the end of the phase) and one with the kept corpus's size.
# Stops at the first target that fails, keeping its log and crash input (FUZZ_ARTIFACTS, default
# the current folder).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage="usage: fuzz.sh [--breadth-only] BUILD_DIR SECONDS [TARGET...]"
depth_percent=${FUZZ_DEPTH_PERCENT:-20}
if [ "${1:-}" = --breadth-only ]; then
  depth_percent=0
  shift
fi
build=${1:?$usage}
seconds=${2:?$usage}
shift 2
artifacts=${FUZZ_ARTIFACTS:-$PWD}
corpus_root=${FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/browser-bridge/fuzz-corpus}
breadth_max_len=${FUZZ_BREADTH_MAX_LEN:-4096}
mib=1048576

depth_seconds=$((seconds * depth_percent / 100))
if ((depth_percent > 0 && depth_seconds == 0)); then depth_seconds=1; fi
breadth_seconds=$((seconds - depth_seconds))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$build"/bin/*_fuzz; do
    [ -x "$program" ] && targets+=("$(basename "$program")")
  done
fi

# The largest input of a target: one message at the limit, plus its leading selector bytes; twice
# that for the targets that frame a stream or carry two texts.
max_len() {
  case "$1" in
    ChromeFrameDecoder_fuzz | LineDecoder_fuzz | ServiceLines_fuzz | SafariRequest_fuzz)
      echo $((2 * mib + 16)) ;;
    *) echo $((mib + 1)) ;;
  esac
}

# The dictionary a target fuzzes with, by name under fuzz/dicts/: the message decoders share one.
dictionary_of() {
  case "$1" in
    BridgeMessage_fuzz | DirectDecode_fuzz) echo messages ;;
    *) echo "$1" ;;
  esac
}

# `count` copies of `text`.
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }

# Large seeds, written into the folder $2 for target $1.
large_seeds() {
  local target=$1 dir=$2 deep=300000
  case "$target" in
    BridgeMessage_fuzz | ConnectHintMemory_fuzz | RecordFile_fuzz)
      repeat '[' $deep >"$dir/deep-arrays"
      { printf '{"t":"hello","v":'; repeat '[' $deep; } >"$dir/deep-member"
      { printf '{"t":"hello","extensionVersion":"'; repeat 'a' $((mib - 40)); printf '"}'; } \
        >"$dir/long-text" ;;
    GreetingRewrite_fuzz)
      { printf '\3{"t":"hello","x":'; repeat '[' 600; repeat ']' 600; printf '}'; } >"$dir/past-writer"
      { printf '\3{"t":"hello","x":'; repeat '[' $deep; } >"$dir/deep-member"
      { printf '\1{"t":"tap","x":"'; repeat 'a' $((mib - 20)); printf '"}'; } >"$dir/long-tap" ;;
    SafariRequest_fuzz)
      { printf '\0{"type":"account","x":'; repeat '[' $deep; } >"$dir/deep-request"
      { printf '\0{"type":"account"}\0{"token":"t","x":'; repeat '{' 1000; } >"$dir/deep-account"
      { printf '\2{"type":"account"}\0{"token":"'; repeat 'a' $mib; printf '"}'; } \
        >"$dir/account-past-limit" ;;
    ServiceLines_fuzz)
      { printf '\1{"t":"hello","v":'; repeat '[' $deep; printf '\n\2{"t":"hello"}\n'; } \
        >"$dir/deep-line"
      # More tap reports than the service keeps (1,024).
      for ((i = 0; i < 1100; i++)); do
        printf '\1{"t":"tap","at":%d,"r":"mine"}\n' $((4102444700000 + i))
      done >"$dir/many-taps" ;;
    LineDecoder_fuzz)
      { printf '\x80\3'; repeat 'a' $mib; printf '\n'; repeat 'b' $((mib + 1)); } >"$dir/at-limit"
      # Read-sized cuts (top bit of the second byte): a large line ends with a piece, and a piece
      # of over 128 KiB follows.
      { printf '\x80\x80'; repeat 'a' 622591; printf '\n'; repeat 'b' 200000; printf '\n'; } \
        >"$dir/large-reads" ;;
    ChromeFrameDecoder_fuzz)
      { printf '\x80\3\0\0\x10\0'; repeat 'a' $mib; printf '\1\0\x10\0'; repeat 'b' 64; } \
        >"$dir/at-limit"
      # Read-sized cuts (top bit of the second byte): a large frame ends with a piece, and a piece
      # of over 128 KiB follows.
      { printf '\x80\x81\xfc\x3f\x09\0'; repeat 'a' 606204
        printf '\x40\x0d\3\0'; repeat 'b' 200000; } >"$dir/large-reads" ;;
  esac
}

# Fails the run of target $1: shows and keeps the log $2.
fail() {
  tail -n 60 "$2" >&2
  cp "$2" "$artifacts/$1.log"
  echo "fuzz target $1 failed (log: $artifacts/$1.log)" >&2
  exit 1
}

# Runs phase $2 of target $1 for $3 seconds on inputs of at most $4 bytes, writing its finds into
# the folder $5 and reading the further corpus folders after it; prints its figures.
run_phase() {
  local name=$1 phase=$2 time=$3 limit=$4 log="$work/$2.log"
  shift 4
  local options=(-max_len="$limit" -max_total_time="$time" -print_final_stats=1
    -artifact_prefix="$artifacts/$name-")
  [ -f "$work/dict" ] && options+=(-dict="$work/dict")
  # Depth starts from inputs at the limit: let mutations keep and grow their length at once.
  [ "$phase" = depth ] && options+=(-len_control=0)
  "$build/bin/$name" "${options[@]}" "$@" >"$log" 2>&1 || fail "$name" "$log"
  local runs rate last cov ft
  runs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$log")
  rate=$(awk '/^stat::average_exec_per_sec/ {print $2}' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  printf '%-24s %-7s %5ss  runs %9s  exec/s %6s  cov %5s  ft %6s  crashes 0\n' \
    "$name" "$phase" "$time" "$runs" "$rate" "$cov" "$ft"
}

mkdir -p "$corpus_root"
for name in "${targets[@]}"; do
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  kept="$corpus_root/$name"
  seeds="$root/fuzz/seeds/$name"
  [ -d "$seeds" ] || seeds="$work/no-seeds"
  mkdir -p "$kept" "$seeds" "$work"/{small,large,generated,breadth,depth}
  dictionary="$root/fuzz/dicts/$(dictionary_of "$name").dict"
  if [ -f "$dictionary" ]; then
    cat "$root/fuzz/dicts/json.dict" "$dictionary" >"$work/dict"
  fi
  exec 9>"$corpus_root/$name.lock"
  # The kept corpus, split by size into the phases' starting points.
  flock 9
  find "$kept" -maxdepth 1 -type f -size -$((breadth_max_len + 1))c -exec cp -t "$work/small" {} +
  find "$kept" -maxdepth 1 -type f -size +"$breadth_max_len"c -exec cp -t "$work/large" {} +
  flock -u 9

  run_phase "$name" breadth "$breadth_seconds" "$breadth_max_len" \
    "$work/breadth" "$work/small" "$seeds"
  if ((depth_seconds > 0)); then
    large_seeds "$name" "$work/generated"
    run_phase "$name" depth "$depth_seconds" "$(max_len "$name")" \
      "$work/depth" "$work/large" "$work/generated"
  fi

  # Everything into a fresh folder, which then takes the kept corpus's place.
  flock 9
  fresh="$corpus_root/$name.merging"
  rm -rf "$fresh" "$kept.old"
  mkdir "$fresh"
  "$build/bin/$name" -merge=1 -max_len="$(max_len "$name")" "$fresh" "$kept" "$work/breadth" \
    "$work/depth" "$seeds" "$work/generated" >"$work/merge.log" 2>&1 ||
    fail "$name" "$work/merge.log"
  mv "$kept" "$kept.old"
  mv "$fresh" "$kept"
  rm -rf "$kept.old"
  flock -u 9
  exec 9>&-
  printf '%-24s corpus  %s inputs, %s (%s)\n' "$name" "$(find "$kept" -type f | wc -l)" \
    "$(du -sh "$kept" | cut -f1)" "$kept"
  rm -rf "$work"
  trap - EXIT
done
