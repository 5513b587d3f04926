set -euo pipefail
# Every benchmark runs once, briefly, through the README's command: this
# checks that they work, not their speed.
scripts/bench.sh --smoke --complete
