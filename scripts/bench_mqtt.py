"""hidcard-mqtt beside the bare broker, in one run on one machine.

Prints a table: the time from an input change at an emulated card to the
message at a subscriber (median, 99th percentile) beside a bare
publish-to-subscribe hop through the same broker; commands per second
through the daemon to the card beside the broker's bare message rate; and
the daemon's resident memory after warm-up and after an hour's worth of
traffic.  Ratios are what to compare between machines.
"""

import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "mqtt"), os.path.join(HERE, "..", "tests", "python")]

import paho.mqtt.client as paho  # noqa: E402

from mqttfixture import Fixture, Subscriber  # noqa: E402
from simfixture import wait_for  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_MQTT_ROUNDS", "300"))
COMMANDS = int(os.environ.get("BENCH_MQTT_COMMANDS", "2000"))
# An hour of one change of every input per second (and a command every two).
HOUR_CYCLES = int(os.environ.get("BENCH_MQTT_CYCLES", "3600"))


class Stamped(Subscriber):
    """A subscriber that also notes when each message arrived."""

    def __init__(self, broker, topics):
        self.arrivals = []
        super().__init__(broker, topics)

    def _message(self, client, userdata, msg):
        self.arrivals.append((time.perf_counter(), msg.topic, msg.payload))
        super()._message(client, userdata, msg)


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def wait_arrivals(sub, count, timeout=20, topic=None):
    heard = lambda: sum(1 for a in sub.arrivals if topic is None or a[1] == topic)
    wait_for(lambda: heard() >= count, f"{count} messages", timeout)


def until_subscribed(heard, probe, what):
    """Sends probes until the subscriber hears one: a subscriber that hears
    its last topic has every earlier subscription in place."""
    deadline = time.monotonic() + 10
    while not heard():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: the subscriber never heard a probe")
        probe()
        time.sleep(0.05)


def daemon_latency(fx, broker):
    d = fx.daemon(broker, "bench", cards="0", settings={"homeassistant": {"discovery": False}})
    topic = f"{d.topic}/card0/digital_in/0"
    sub = fx.own(Stamped(broker, (topic,)))
    sub.wait(topic, 0)
    times = []
    for i in range(ROUNDS):
        level = (i + 1) % 2
        sub.arrivals.clear()
        start = time.perf_counter()
        d.sim.command(f"digital 0 0 {level}")
        wait_arrivals(sub, 1)
        times.append(sub.arrivals[0][0] - start)
    return d, times


def bare_latency(fx, broker):
    sub = fx.own(Stamped(broker, ("bare/hop", "bare/probe")))
    pub = fx.subscriber(broker, topics=())
    until_subscribed(lambda: sub.last("bare/probe") is not None,
                     lambda: pub.client.publish("bare/probe", "", 1), "bare hop")
    times = []
    for i in range(ROUNDS):
        sub.arrivals.clear()
        start = time.perf_counter()
        pub.client.publish("bare/hop", str(i), 1)
        wait_arrivals(sub, 1, topic="bare/hop")
        times.append(next(a[0] for a in sub.arrivals if a[1] == "bare/hop") - start)
    return times


def publish_lines(broker, topic, count):
    """mosquitto_pub -l: one message per line, 1 and 0 in turn, QoS 1."""
    pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                            "-t", topic, "-l"], stdin=subprocess.PIPE)
    pub.stdin.write(b"".join(b"%d\n" % ((i + 1) % 2) for i in range(count)))
    pub.stdin.close()
    return pub


def daemon_commands(fx, broker, d):
    before = len(d.reports(0))
    start = time.perf_counter()
    pub = publish_lines(broker, f"{d.topic}/card0/digital_out/0/set", COMMANDS)
    wait_for(lambda: len(d.reports(0)) - before >= COMMANDS, "every command at the card", 120)
    rate = COMMANDS / (time.perf_counter() - start)
    pub.wait(30)
    return rate


def bare_commands(fx, broker):
    # -v prints each message's topic, so the probes are told apart from the
    # messages counted.
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                            "-v", "-t", "bare/rate", "-t", "bare/probe"], stdout=subprocess.PIPE)
    heard = {"bare/probe": 0, "bare/rate": 0}
    done = threading.Event()

    def count():
        for line in sub.stdout:
            topic = line.split(b" ", 1)[0].decode()
            heard[topic] = heard.get(topic, 0) + 1
            if heard["bare/rate"] >= COMMANDS:
                done.set()

    reader = threading.Thread(target=count, daemon=True)
    reader.start()
    prober = fx.subscriber(broker, topics=())
    try:
        until_subscribed(lambda: heard["bare/probe"] > 0,
                         lambda: prober.client.publish("bare/probe", "", 1), "bare rate")
        start = time.perf_counter()
        pub = publish_lines(broker, "bare/rate", COMMANDS)
        if not done.wait(120):
            raise RuntimeError(f"bare rate: {heard['bare/rate']} of {COMMANDS} messages arrived")
        rate = COMMANDS / (time.perf_counter() - start)
        pub.wait(30)
    finally:
        sub.terminate()
        sub.wait(10)
        reader.join(10)
    return rate


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory(fx, broker):
    d = fx.daemon(broker, "hour", cards="0")
    sub = fx.subscriber(broker, topics=(f"{d.topic}/#",))
    sub.wait(f"{d.topic}/card0/status", "online")
    pub = fx.subscriber(broker, topics=())
    warm = None
    for cycle in range(HOUR_CYCLES):
        d.sim.command(f"digital_all 0 {cycle % 32}")
        d.sim.command(f"analog 0 0 {cycle % 1024}")
        d.sim.command(f"analog 0 1 {(7 * cycle) % 1024}")
        d.sim.command("pulse 0 0 1")
        if cycle % 2 == 0:  # a command every two seconds
            pub.client.publish(f"{d.topic}/card0/pwm_out/0/set", str(cycle % 1024), 1)
        if cycle == HOUR_CYCLES // 10:
            time.sleep(0.5)
            warm = rss_kb(d.proc.pid)
        time.sleep(0.001)
    sub.wait(f"{d.topic}/card0/counter/0", HOUR_CYCLES, timeout=30)
    return warm, rss_kb(d.proc.pid)


def main():
    fx = Fixture()
    try:
        broker = fx.broker()
        d, lat = daemon_latency(fx, broker)
        bare = bare_latency(fx, broker)
        cmd_rate = daemon_commands(fx, broker, d)
        bare_rate = bare_commands(fx, broker)
        warm, end = memory(fx, broker)
    finally:
        fx.close()
    ms = lambda s: s * 1000
    rows = [
        ("input change -> subscriber, median (ms)", ms(statistics.median(lat)),
         ms(statistics.median(bare))),
        ("input change -> subscriber, p99 (ms)", ms(percentile(lat, 0.99)),
         ms(percentile(bare, 0.99))),
        ("commands per second", cmd_rate, bare_rate),
    ]
    print(f"{'figure':<44} {'hidcard-mqtt':>13} {'bare broker':>12} {'ratio':>7}")
    for name, ours, limit in rows:
        print(f"{name:<44} {ours:>13.3f} {limit:>12.3f} {ours / limit:>7.2f}")
    print(f"{'memory (VmRSS kB): warm-up -> 1 h equivalent':<44} {warm:>13} {end:>12} "
          f"{end / warm:>7.2f}")
    print(f"({ROUNDS} input changes, {COMMANDS} commands, {HOUR_CYCLES} cycles of every "
          "input changing plus a command every second cycle)")


if __name__ == "__main__":
    main()
