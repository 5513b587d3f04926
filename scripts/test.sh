#!/usr/bin/env bash
# Build one preset (default, asan, tsan) and run its whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
