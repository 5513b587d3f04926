set -euo pipefail
# Every benchmark runs once, briefly: this checks that they work, not their
# speed (the default build of the tests step is reused).
cmake --preset default >/dev/null
cmake --build --preset default
build/bin/hidcard_bench --smoke --complete
