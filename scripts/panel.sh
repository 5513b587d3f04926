#!/usr/bin/env bash
# Builds the tree, then serves hidcard-panel on emulated cards 0 and 2 with
# moving inputs (hidcardsim --demo); open the URL it prints.  hidcardsim -v
# tells in words what the panel sends to the cards.  Ctrl-C ends both.
#   scripts/panel.sh [hidcard-panel options, e.g. -p 8055]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-4}" --target hidcard-panel hidcardsim | tail -n 1
exec build/bin/hidcardsim --demo -v -c 0,2 -- build/bin/hidcard-panel "$@"
