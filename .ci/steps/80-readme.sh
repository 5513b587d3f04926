set -euo pipefail
# Every code block of README.md, as its marker says, the slow ones (those
# that build a tree: the demo, the install, the Debian packages, the static
# library, the offline pip install) included.  The trees of the earlier
# steps are reused, so most of it builds nothing new.
python3 tests/readme/check_readme.py
