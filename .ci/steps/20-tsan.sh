scripts/test.sh tsan
