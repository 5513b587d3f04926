set -euo pipefail
# Every benchmark runs once, briefly, through the README's command: this
# checks that they work, not their speed.
scripts/bench.sh --smoke --complete
# The panel's figures (headless Chromium against the emulator), briefly,
# on the same Release build.
cmake --build --preset release --target hidcard-panel hidcardsim hidcardcmd >/dev/null
/usr/bin/python3 bench/panel_bench.py --smoke
