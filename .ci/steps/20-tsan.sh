set -euo pipefail
scripts/test.sh tsan
