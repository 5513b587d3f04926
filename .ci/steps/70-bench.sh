set -euo pipefail
# Every benchmark runs once, briefly: this checks that they work, not their
# speed (the default build of the tests step is reused).
cmake --preset default >/dev/null
cmake --build --preset default
build/bin/hidcard_bench --smoke --complete
# The panel's figures (headless Chromium against the emulator), briefly.
HIDCARD_BIN_DIR=build/bin /usr/bin/python3 bench/panel_bench.py --smoke
