set -euo pipefail
# The libFuzzer targets (clang, AddressSanitizer + UBSan): each replays its
# seed corpus, then fuzzes for a bounded time.  What a run finds is written
# to a scratch directory, never into the repository's corpus.
seconds=${HIDCARD_FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} cmake --build --preset fuzz

# run LOG ARGS...: the fuzzer's output goes to LOG, shown in full on failure.
run() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -60 "$log"
    echo "FAILED: $*"
    exit 1
  fi
}

for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  fuzzer=build-fuzz/bin/fuzz_$target
  [ -x "$fuzzer" ] || { echo "no fuzzer for $corpus"; exit 1; }
  scratch=$(mktemp -d)
  run "$scratch.replay" "$fuzzer" "$corpus"*
  echo "fuzz_$target: replayed $(ls "$corpus" | wc -l) seeds"
  run "$scratch.log" "$fuzzer" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    "$scratch" "$corpus"
  echo "fuzz_$target: $(grep -E '^stat::number_of_executed_units' "$scratch.log" | awk '{print $2}') inputs in ${seconds} s, $(grep -E '^stat::new_units_added' "$scratch.log" | awk '{print $2}') new"
  rm -rf "$scratch" "$scratch.log" "$scratch.replay"
done
