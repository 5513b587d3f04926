set -euo pipefail
# The test command of README.md: the plain build and every test.
scripts/test.sh
