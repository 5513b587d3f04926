set -euo pipefail
scripts/test.sh asan
