scripts/test.sh asan
