#!/usr/bin/env bash
# Build hidcard-mqtt in Release and print its benchmark table: latency from
# an emulated card's input to a subscriber and commands per second, each
# beside the bare broker measured in the same run, and the daemon's memory
# before and after an hour's worth of traffic.  Needs mosquitto, openssl and
# python3-paho-mqtt (as the tests do).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "${JOBS:-4}" --target hidcard-mqtt hidcardsim >&2
HIDCARD_BIN_DIR="$PWD/build-release/bin" PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 scripts/bench_mqtt.py
