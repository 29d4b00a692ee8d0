#!/usr/bin/env bash
# Runs libFuzzer targets one after another, each for SECONDS, on a fresh corpus made of its seeds.
#
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
#
# BUILD_DIR holds bin/<Target>_fuzz (the `asan` preset's build for smoke runs, the `fuzz` preset's
# for long campaigns); without TARGET names every target there runs. Each target may take inputs
# up to the bridge's 1 MiB limits and beyond where it frames several messages. Its corpus starts
# with the small checked-in seeds under fuzz/seeds/<Target>/ plus large seeds generated here
# (nesting 300,000 deep, 1 MiB texts), which are too big to keep in the tree. Prints libFuzzer's
# final statistics per target; stops at the first target that fails, keeping its log and crash
# input (FUZZ_ARTIFACTS, default the current folder).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build=${1:?usage: fuzz.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: fuzz.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
artifacts=${FUZZ_ARTIFACTS:-$PWD}
mib=1048576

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

# `count` copies of `text`.
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }

# Large seeds, written into the corpus folder $2 for target $1.
large_seeds() {
  local target=$1 dir=$2 deep=300000
  case "$target" in
    BridgeMessage_fuzz | ConnectHintMemory_fuzz)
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
      { printf '\0{"type":"account"}\0{"token":"t","x":'; repeat '{' 1000; } >"$dir/deep-account" ;;
    ServiceLines_fuzz)
      { printf '\1{"t":"hello","v":'; repeat '[' $deep; printf '\n\2{"t":"hello"}\n'; } \
        >"$dir/deep-line" ;;
    LineDecoder_fuzz)
      { printf '\x80\3'; repeat 'a' $mib; printf '\n'; repeat 'b' $((mib + 1)); } >"$dir/at-limit" ;;
    ChromeFrameDecoder_fuzz)
      { printf '\x80\3\0\0\x10\0'; repeat 'a' $mib; printf '\1\0\x10\0'; repeat 'b' 64; } \
        >"$dir/at-limit" ;;
  esac
}

for name in "${targets[@]}"; do
  program="$build/bin/$name"
  corpus=$(mktemp -d)
  log=$(mktemp)
  if [ -d "$root/fuzz/seeds/$name" ]; then cp "$root/fuzz/seeds/$name"/* "$corpus"/; fi
  large_seeds "$name" "$corpus"
  if ! "$program" -max_len="$(max_len "$name")" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    cp "$log" "$artifacts/$name.log"
    echo "fuzz target $name failed (log: $artifacts/$name.log)" >&2
    rm -rf "$corpus"
    exit 1
  fi
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  printf '%-26s %ss  runs %s  cov %s  ft %s  crashes 0\n' "$name" "$seconds" "$runs" "$cov" "$ft"
  rm -rf "$corpus" "$log"
done
