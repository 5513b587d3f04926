set -euo pipefail
# The library built with clang, whose thread-safety analysis checks the lock
# rules that hidcard/lock.h states (which lock guards which field, which
# function needs which lock); a broken rule fails the build (-Werror).
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DHIDCARD_BUILD_TESTS=OFF >/dev/null
cmake --build build-clang --target hidcard
echo "thread-safety: the library builds clean under clang -Wthread-safety -Werror"
