"""A real broker, emulated cards and hidcard-mqtt, for the daemon's tests.

Debian's mosquitto serves on 127.0.0.1 at a free port; hidcardsim serves the
cards of each daemon in a directory of its own; the subscriber is Debian's
paho client.  Everything is loopback only and stopped by the fixture.
"""

import getpass
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import paho.mqtt.client as paho

from simfixture import BIN_DIR, Sim, wait_for

DAEMON = os.path.join(BIN_DIR, "hidcard-mqtt")
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1; stop() and start() keep the port."""

    def __init__(self, root, tls=None, password_file=None, require_certificate=False):
        self.port = free_port()
        self.conf = os.path.join(root, f"mosquitto-{self.port}.conf")
        self.log = os.path.join(root, f"mosquitto-{self.port}.log")
        lines = [f"listener {self.port} 127.0.0.1", "persistence false",
                 # Run as root (CI), it would switch to the user mosquitto,
                 # which cannot read the test's files.
                 f"user {getpass.getuser()}"]
        if password_file:
            lines += ["allow_anonymous false", f"password_file {password_file}"]
        else:
            lines += ["allow_anonymous true"]
        if tls:
            lines += [f"cafile {tls.ca}", f"certfile {tls.server_cert}",
                      f"keyfile {tls.server_key}"]
            if require_certificate:
                lines += ["require_certificate true"]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.start()

    def start(self):
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf],
                                         stdout=subprocess.DEVNULL, stderr=log)

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError(f"mosquitto ended: {open(self.log).read()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                return False
        wait_for(listening, "the broker to listen")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None

    close = stop


class Certificates:
    """A CA with a server certificate (localhost, 127.0.0.1) and a client
    certificate, made with openssl; and a second CA that signed nothing."""

    def __init__(self, root):
        d = os.path.join(root, "tls")
        os.mkdir(d)
        p = lambda name: os.path.join(d, name)
        self.ca, self.other_ca = p("ca.crt"), p("other-ca.crt")
        self.server_cert, self.server_key = p("server.crt"), p("server.key")
        self.client_cert, self.client_key = p("client.crt"), p("client.key")

        def run(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True)
        for name in ("ca", "other-ca"):
            run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", f"/CN=hidcard test {name}", "-keyout", p(name + ".key"),
                "-out", p(name + ".crt"))
        ext = p("server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        for name, extra in (("server", ["-extfile", ext]), ("client", [])):
            run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
                "-keyout", p(name + ".key"), "-out", p(name + ".csr"))
            run("x509", "-req", "-in", p(name + ".csr"), "-CA", self.ca, "-CAkey", p("ca.key"),
                "-CAcreateserial", "-days", "2", "-out", p(name + ".crt"), *extra)


class Subscriber:
    """A paho client that records every message (topic -> list of payloads)."""

    def __init__(self, broker, topics=("#",)):
        self.cond = threading.Condition()
        self.messages = {}
        self.client = paho.Client(client_id=f"test-sub-{os.getpid()}-{id(self)}")
        self.client.on_message = self._message
        self.client.on_connect = lambda c, u, f, rc: [c.subscribe(t, 1) for t in topics]
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()

    def _message(self, client, userdata, msg):
        with self.cond:
            self.messages.setdefault(msg.topic, []).append(msg.payload.decode(errors="replace"))
            self.cond.notify_all()

    def wait(self, topic, expect, timeout=10):
        """The first payload of topic (from now on counting from index 0)
        for which expect(payload) holds; plain strings compare equal and
        numbers compare with the JSON value."""
        if not callable(expect):
            want = expect
            expect = ((lambda p: p == want) if isinstance(want, str)
                      else (lambda p: value_of(p) == want))
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for p in self.messages.get(topic, []):
                    if expect(p):
                        return p
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching message on {topic}; got "
                                         f"{self.messages.get(topic, [])[-5:]}")
                self.cond.wait(left)

    def last(self, topic):
        with self.cond:
            got = self.messages.get(topic)
            return got[-1] if got else None

    def count(self, topic):
        with self.cond:
            return len(self.messages.get(topic, []))

    def forget(self, topic=None):
        with self.cond:
            if topic is None:
                self.messages.clear()
            else:
                self.messages.pop(topic, None)

    def publish(self, topic, payload, qos=1):
        self.client.publish(topic, payload, qos).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def value_of(payload):
    return json.loads(payload)["value"]


class Daemon:
    """hidcard-mqtt with its own emulated cards and settings file."""

    def __init__(self, root, broker, node, cards="0,1", settings=None, sim=True, args=(),
                 unplugged=()):
        self.node = node
        self.dir = os.path.join(root, node)
        os.makedirs(self.dir, exist_ok=True)
        self.config = os.path.join(self.dir, "hidcard-mqtt.toml")
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self.sim = Sim(cards, export=False) if sim else None
        for card in unplugged:
            self.sim.command(f"unplug {card}")
            wait_for(lambda: not any(name.startswith(f"0003:10CF:55F{card}.")
                                     for name in os.listdir(self.sim.dir)), f"card {card} away")
        base = {"mqtt": {"host": "127.0.0.1", "port": broker.port, "reconnect_min": 1,
                         "reconnect_max": 1},
                "topics": {"node": node},
                # Cards come and go with the hotplug notices; the long retry
                # interval (for cards that fail while plugged in) makes sure
                # no test passes on a retry instead.
                "cards": {"cards": [int(c) for c in cards.split(",")],
                          "presence_interval_ms": 60000}}
        for section, values in (settings or {}).items():
            base.setdefault(section, {}).update(values)
        self.write_settings(base)
        env = dict(os.environ)
        env.pop("JOURNAL_STREAM", None)
        env["HIDCARD_SIM_DIR"] = self.sim.dir if self.sim else os.path.join(self.dir, "none")
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen([DAEMON, "-c", self.config, *args], env=env,
                                         stdout=subprocess.DEVNULL, stderr=err)
        self.topic = f"hidcard/{node}"

    def write_settings(self, settings):
        def toml(v):
            if isinstance(v, bool):
                return "true" if v else "false"
            if isinstance(v, (int, list)):
                return json.dumps(v)
            return json.dumps(str(v))
        with open(self.config, "w") as f:
            for section, values in settings.items():
                f.write(f"[{section}]\n")
                for key, value in values.items():
                    f.write(f"{key} = {toml(value)}\n")
        self.settings = settings

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def reports(self, card=None):
        """Output reports the emulator received: (card, 'hex ...') without
        the queries (codes 02, 04, 06)."""
        try:
            with open(self.sim.log) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        out = []
        # The emulator may be in the middle of a line: complete lines only.
        for line in text.split("\n")[:-1]:
            c, _, hexbytes = line.partition(" ")
            if hexbytes.split()[1] in ("02", "04", "06"):
                continue
            if card is None or int(c) == card:
                out.append((int(c), hexbytes))
        return out

    def wait_report(self, card, hexbytes, after=0, timeout=10):
        wait_for(lambda: (card, hexbytes) in self.reports()[after:],
                 f"report {hexbytes} at card {card}", timeout)

    def wait_exit(self, timeout=10):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"hidcard-mqtt did not end; stderr: {self.stderr()}")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.sim:
            self.sim.close()
        # In sanitizer builds a report is a failure, whatever the test saw.
        log = self.stderr()
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "WARNING: ThreadSanitizer", "runtime error:"):
            if mark in log:
                raise AssertionError(f"hidcard-mqtt ({self.node}): {mark}\n{log}")


class Fixture:
    """A temporary directory that owns brokers, daemons and subscribers."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="hidcard-mqtt-test-")
        self._owned = []

    def own(self, thing):
        self._owned.append(thing)
        return thing

    def broker(self, **kw):
        return self.own(Broker(self.root, **kw))

    def daemon(self, broker, node, **kw):
        return self.own(Daemon(self.root, broker, node, **kw))

    def subscriber(self, broker, **kw):
        return self.own(Subscriber(broker, **kw))

    def close(self):
        failures = []
        for thing in reversed(self._owned):
            try:
                thing.close()
            except AssertionError as e:
                failures.append(str(e))
        shutil.rmtree(self.root, ignore_errors=True)
        if failures:
            raise AssertionError("\n".join(failures))
