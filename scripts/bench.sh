#!/usr/bin/env bash
# Build in Release and print the benchmark table: each figure of hidcard
# beside the machine's own limit, measured in the same run, and their ratio.
#   scripts/bench.sh [--smoke] [--complete] [Google Benchmark options]
# The table goes to standard output, the build and the benchmark library's own
# lines to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
# Only what the benchmarks run: the programs they start are their dependencies.
cmake --build --preset release -j "${JOBS:-4}" --target hidcard_bench >&2
exec build-release/bin/hidcard_bench "$@"
