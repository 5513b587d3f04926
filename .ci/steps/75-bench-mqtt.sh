set -euo pipefail
# hidcard-mqtt's benchmark table once, briefly, through its script: this
# checks that it works, not the daemon's speed.
BENCH_MQTT_ROUNDS=30 BENCH_MQTT_COMMANDS=300 BENCH_MQTT_CYCLES=600 scripts/bench-mqtt.sh
