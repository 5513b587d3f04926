"""hidcard-mqtt against a real broker (Debian's mosquitto) and emulated cards."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

from mqttfixture import DAEMON, Certificates, Fixture, value_of
from simfixture import wait_for


class Bridge(unittest.TestCase):
    """One broker, one daemon serving emulated cards 0 and 1."""

    @classmethod
    def setUpClass(cls):
        cls.fx = Fixture()
        cls.broker = cls.fx.broker()
        cls.sub = cls.fx.subscriber(cls.broker)
        cls.d = cls.fx.daemon(cls.broker, "bench1", settings={
            "inputs": {"analog_deadband": 5, "analog_interval_ms": 0,
                       "counter_interval_ms": 0}})
        cls.t = cls.d.topic
        cls.sub.wait(f"{cls.t}/status", "online")
        for card in (0, 1):
            cls.sub.wait(f"{cls.t}/card{card}/status", "online")

    @classmethod
    def tearDownClass(cls):
        cls.fx.close()

    def test_inputs_changed_at_the_card_reach_the_broker(self):
        self.d.sim.command("digital 0 2 1")
        self.d.sim.command("analog 1 0 500")
        self.d.sim.command("pulse 1 3 7")
        got = self.sub.wait(f"{self.t}/card0/digital_in/2", 1)
        self.assertRegex(json.loads(got)["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.sub.wait(f"{self.t}/card1/analog_in/0", 500)
        self.sub.wait(f"{self.t}/card1/counter/3", 7)
        self.d.sim.command("digital 0 2 0")
        self.sub.wait(f"{self.t}/card0/digital_in/2", 0)

    def test_analog_values_inside_the_deadband_are_not_sent(self):
        topic = f"{self.t}/card0/analog_in/1"
        self.d.sim.command("analog 0 1 200")
        self.sub.wait(topic, 200)
        before = self.sub.count(topic)
        self.d.sim.command("analog 0 1 204")  # 4 < deadband 5
        self.d.sim.command("analog 0 1 196")
        self.d.sim.command("analog 0 1 205")
        self.sub.wait(topic, 205)
        self.assertEqual(self.sub.count(topic), before + 1)

    def test_set_messages_reach_the_card_as_output_reports_and_state_is_read_back(self):
        # topic, payload, the report the card gets, the state published back
        cases = [
            ("card0/digital_out/3", "1", 0, "00 03 08 08 00 00 00 00 00", 1),
            ("card0/digital_out/3", "OFF", 0, "00 03 08 00 00 00 00 00 00", 0),
            ("card1/digital_out/7", "true", 1, "00 03 80 80 00 00 00 00 00", 1),
            ("card1/pwm_out/1", "1023", 1, "00 03 00 00 02 00 00 03 ff", 1023),
            ("card0/counter/4", "100", 0, "00 05 14 00 64 00 00 00 00", None),
            ("card0/debounce/4", "7", 0, "00 05 24 00 00 00 07 00 00", 7),
            ("card1/digital_mode/1", "2", 1, "00 01 00 00 08 00 0a 00 64", 2),
            ("card1/max_interval", "200", 1, "00 01 00 00 08 00 0a 00 c8", 200),
        ]
        for topic, payload, card, report, back in cases:
            with self.subTest(topic=topic, payload=payload):
                start = len(self.d.reports())
                state = f"{self.t}/{topic}"
                self.sub.forget(state)
                self.sub.publish(f"{state}/set", payload)
                self.d.wait_report(card, report, after=start)
                if back is not None:
                    self.sub.wait(state, back)
        self.sub.wait(f"{self.t}/card0/counter/4", 100)

    def test_bad_payloads_and_topics_change_nothing(self):
        bad = [
            ("card0/digital_out/3/set", "2"),
            ("card0/digital_out/3/set", ""),
            ("card0/digital_out/3/set", "yes"),
            ("card0/digital_out/3/set", "1\nwarning: forged log line"),
            ("card0/pwm_out/1/set", "1" * 100000),
            ("card0/pwm_out/0/set", "1024"),  # above pwm_max
            ("card0/pwm_out/0/set", "-1"),
            ("card0/pwm_out/0/set", " 5"),
            ("card0/pwm_out/0/set", "0x10"),
            ("card0/digital_mode/0/set", "4"),
            ("card0/min_interval/set", "9"),
            ("card0/min_interval/set", "50001"),
            ("card0/min_interval/0/set", "20"),
            ("card0/counter/5/set", "0"),
            ("card0/digital_out/8/set", "1"),
            ("card0/digital_in/0/set", "1"),
            ("card0/nothing/0/set", "1"),
            ("card2/digital_out/0/set", "1"),  # not served by this daemon
            ("card9/digital_out/0/set", "1"),
        ]
        start = len(self.d.reports())
        for topic, payload in bad:
            self.sub.publish(f"{self.t}/{topic}", payload)
        # A good command after them: once it is at the card, every bad one
        # before it has been handled.
        self.sub.publish(f"{self.t}/card0/digital_out/6/set", "1")
        self.d.wait_report(0, "00 03 40 40 00 00 00 00 00", after=start)
        self.assertEqual(self.d.reports()[start:], [(0, "00 03 40 40 00 00 00 00 00")])
        log = self.d.stderr()
        for topic, payload in bad:
            with self.subTest(topic=topic, payload=payload):
                self.assertIn(f"ignored {self.t}/{topic}: ", log)
        self.assertIn('payload "1?warning: forged log line"', log)
        self.assertNotIn("\nwarning: forged", log)
        self.sub.publish(f"{self.t}/card0/digital_out/6/set", "0")

    def test_home_assistant_discovery_describes_each_card_as_one_device(self):
        base = "homeassistant"
        sw = json.loads(self.sub.wait(
            f"{base}/switch/hidcard_bench1_card0/digital_out_3/config", lambda p: True))
        self.assertEqual(sw["command_topic"], f"{self.t}/card0/digital_out/3/set")
        self.assertEqual(sw["state_topic"], f"{self.t}/card0/digital_out/3")
        self.assertEqual(sw["device"]["identifiers"], ["hidcard_bench1_card0"])
        self.assertEqual([a["topic"] for a in sw["availability"]],
                         [f"{self.t}/status", f"{self.t}/card0/status"])
        number = json.loads(self.sub.wait(
            f"{base}/number/hidcard_bench1_card1/pwm_out_0/config", lambda p: True))
        self.assertEqual((number["min"], number["max"]), (0, 1023))
        wait_for(lambda: len([t for t in self.sub.messages
                              if t.startswith(f"{base}/") and "_card1/" in t]) == 44,
                 "44 discovery messages of card 1")
        kinds = {t.split("/")[1] for t in self.sub.messages if t.startswith(f"{base}/")}
        self.assertEqual(kinds, {"binary_sensor", "sensor", "button", "switch", "number"})

    def test_unplugged_card_goes_offline_and_gets_its_outputs_back(self):
        status = f"{self.t}/card1/status"
        self.sub.publish(f"{self.t}/card1/digital_out/5/set", "1")
        self.sub.wait(f"{self.t}/card1/digital_out/5", 1)
        self.sub.forget(status)
        self.d.sim.command("unplug 1")
        self.sub.wait(status, "offline")
        # Commanded while away: applied when the card is back.  The plug
        # waits until the daemon has the command, or it could come after
        # the card is back and be sent on its own.
        waiting = "card 1 is not open: its commands wait for its return"
        before = self.d.stderr().count(waiting)
        self.sub.publish(f"{self.t}/card1/pwm_out/0/set", "300")
        wait_for(lambda: self.d.stderr().count(waiting) > before, "the command taken while away")
        start = len(self.d.reports(1))
        self.sub.forget(f"{self.t}/card1/pwm_out/0")
        self.sub.forget(f"{self.t}/card1/digital_out/5")
        self.d.sim.command("plug 1")
        self.sub.wait(status, "online")
        self.sub.wait(f"{self.t}/card1/digital_out/5", 1)
        self.sub.wait(f"{self.t}/card1/pwm_out/0", 300)
        sent = [r for _, r in self.d.reports(1)[start:] if r.startswith("00 03")]
        self.assertTrue(sent, "no output report after the plug")
        mask, values, flags = (int(b, 16) for b in sent[0].split()[2:5])
        self.assertTrue(mask & values & 0x20 and flags & 1, sent[0])
        self.sub.publish(f"{self.t}/card1/digital_out/5/set", "0")


class Rates(unittest.TestCase):
    def test_analog_values_and_counters_go_out_at_most_once_per_interval(self):
        fx = Fixture()
        self.addCleanup(fx.close)
        broker = fx.broker()
        sub = fx.subscriber(broker)
        d = fx.daemon(broker, "rates", cards="0", settings={
            "inputs": {"analog_deadband": 1, "analog_interval_ms": 2000,
                       "counter_interval_ms": 2000}})
        counter, analog = f"{d.topic}/card0/counter/0", f"{d.topic}/card0/analog_in/0"
        sub.wait(counter, 0)
        sub.wait(analog, 0)
        time.sleep(2.1)  # the first values' intervals are over
        # Ten changes each, well inside one interval: the first goes out at
        # once, the last when the interval is over, none in between.
        for i in range(1, 11):
            d.sim.command("pulse 0 0 1")
            d.sim.command(f"analog 0 0 {100 * i}")
            time.sleep(0.03)
        sub.wait(counter, 10)
        sub.wait(analog, 1000)
        self.assertEqual([value_of(p) for p in sub.messages[counter]], [0, 1, 10])
        self.assertEqual([value_of(p) for p in sub.messages[analog]], [0, 100, 1000])


class Availability(unittest.TestCase):
    def setUp(self):
        self.fx = Fixture()
        self.broker = self.fx.broker()
        self.sub = self.fx.subscriber(self.broker)

    def tearDown(self):
        self.fx.close()

    def test_sigkill_makes_the_broker_publish_the_last_will(self):
        d = self.fx.daemon(self.broker, "killed", cards="0")
        self.sub.wait(f"{d.topic}/status", "online")
        self.sub.forget(f"{d.topic}/status")
        d.proc.kill()
        self.sub.wait(f"{d.topic}/status", "offline")

    def test_sigterm_says_offline_and_ends_cleanly(self):
        d = self.fx.daemon(self.broker, "stopped", cards="0")
        self.sub.wait(f"{d.topic}/card0/status", "online")
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)
        self.sub.wait(f"{d.topic}/card0/status", "offline")
        self.sub.wait(f"{d.topic}/status", "offline")

    def test_sighup_rereads_the_settings(self):
        d = self.fx.daemon(self.broker, "before", cards="0")
        self.sub.wait(f"{d.topic}/card0/status", "online")
        d.settings["topics"]["node"] = "after"
        d.write_settings(d.settings)
        d.signal(signal.SIGHUP)
        self.sub.wait("hidcard/before/status", "offline")
        self.sub.wait("hidcard/after/card0/status", "online")
        self.sub.publish("hidcard/after/card0/digital_out/1/set", "1")
        d.wait_report(0, "00 03 02 02 00 00 00 00 00")

    def test_a_broken_settings_file_on_sighup_keeps_the_daemon_running(self):
        d = self.fx.daemon(self.broker, "keeps", cards="0")
        self.sub.wait(f"{d.topic}/card0/status", "online")
        with open(d.config, "a") as f:
            f.write("[extra]\nnot_a_key = 1\n")
        d.signal(signal.SIGHUP)
        wait_for(lambda: "the new settings are not used" in d.stderr(), "the reload's error")
        self.assertIn("unknown setting extra.not_a_key", d.stderr())
        self.assertEqual(d.stderr().count("connected to the broker"), 1)
        self.sub.publish(f"{d.topic}/card0/digital_out/2/set", "1")
        d.wait_report(0, "00 03 04 04 00 00 00 00 00")

    def test_a_card_plugged_in_after_the_start_comes_online_with_what_was_commanded(self):
        d = self.fx.daemon(self.broker, "late", unplugged=(1,))
        status = f"{d.topic}/card1/status"
        self.sub.wait(f"{d.topic}/card0/status", "online")
        self.sub.wait(status, "offline")
        self.sub.publish(f"{d.topic}/card1/digital_out/4/set", "1")
        wait_for(lambda: "card 1 is not open" in d.stderr(), "the command kept for card 1")
        d.sim.command("plug 1")
        self.sub.wait(status, "online")
        self.sub.wait(f"{d.topic}/card1/digital_out/4", 1)
        d.wait_report(1, "00 03 10 10 00 00 00 00 00")

    def test_a_card_that_fails_while_plugged_in_is_opened_again(self):
        d = self.fx.daemon(self.broker, "faulty", cards="0",
                           settings={"cards": {"presence_interval_ms": 200}})
        status = f"{d.topic}/card0/status"
        self.sub.wait(status, "online")
        self.sub.forget(status)
        d.sim.command("fault 0 short on")
        self.sub.wait(status, "offline")
        d.sim.command("fault 0 short off")
        self.sub.wait(status, "online")
        self.sub.publish(f"{d.topic}/card0/digital_out/6/set", "1")
        d.wait_report(0, "00 03 40 40 00 00 00 00 00")
        # Retried every 200 ms while the fault lasted, but said once.
        self.assertLessEqual(d.stderr().count("card 0 is present but does not open"), 1)

    def test_a_card_that_does_not_answer_holds_up_no_other_card(self):
        d = self.fx.daemon(self.broker, "silent")
        self.sub.wait(f"{d.topic}/card1/status", "online")
        d.sim.command("fault 0 no-answer on")
        self.sub.publish(f"{d.topic}/card0/digital_out/1/set", "1")
        d.wait_report(0, "00 03 02 02 00 00 00 00 00")
        # Card 0's read-back waits a second for its answers; card 1 goes on.
        d.sim.command("digital 1 2 1")
        self.sub.wait(f"{d.topic}/card1/digital_in/2", 1)
        self.assertNotIn("reading the settings back failed", d.stderr())
        wait_for(lambda: "card 0: reading the settings back failed" in d.stderr(),
                 "the missing answers logged")
        # Asked again until it answers.
        d.sim.command("fault 0 no-answer off")
        self.sub.wait(f"{d.topic}/card0/digital_out/1", 1)


class BrokerOutage(unittest.TestCase):
    def test_broker_away_for_10_s_then_back(self):
        fx = Fixture()
        self.addCleanup(fx.close)
        broker = fx.broker()
        d = fx.daemon(broker, "outage", cards="0")
        sub = fx.subscriber(broker)
        sub.wait(f"{d.topic}/card0/status", "online")
        sub.close()
        broker.stop()
        d.sim.command("digital 0 4 1")  # changes while the broker is away
        time.sleep(10)
        broker.start()
        sub = fx.subscriber(broker)
        # The broker kept nothing: all of it is published again.
        sub.wait(f"{d.topic}/status", "online", timeout=20)
        sub.wait(f"{d.topic}/card0/digital_in/4", 1)
        sub.wait(f"{d.topic}/card0/max_interval", 100)
        self.assertIn("lost", d.stderr())
        # Commands right after the reconnect all reach the card.
        start = len(d.reports())
        for port in range(8):
            sub.publish(f"{d.topic}/card0/digital_out/{port}/set", "1")
        for port in range(8):
            bit = f"{1 << port:02x}"
            d.wait_report(0, f"00 03 {bit} {bit} 00 00 00 00 00", after=start)
        sub.wait(f"{d.topic}/card0/digital_out/7", 1)


class SlowBroker(unittest.TestCase):
    def test_a_broker_that_stops_reading_gets_the_latest_values_not_a_backlog(self):
        fx = Fixture()
        self.addCleanup(fx.close)
        broker = fx.broker()
        d = fx.daemon(broker, "slow", cards="0", settings={
            "mqtt": {"max_inflight": 16},
            "inputs": {"analog_deadband": 1, "analog_interval_ms": 0},
            "homeassistant": {"discovery": False}})
        sub = fx.subscriber(broker)
        analog = f"{d.topic}/card0/analog_in/0"
        sub.wait(analog, 0)
        broker.proc.send_signal(signal.SIGSTOP)  # connected, but reads and acknowledges nothing
        self.addCleanup(lambda: broker.proc and broker.proc.send_signal(signal.SIGCONT))
        for value in range(1, 301):
            d.sim.command(f"analog 0 0 {value}")
            time.sleep(0.003)  # the card reports each value (1 ms apart at least)
        time.sleep(0.5)
        broker.proc.send_signal(signal.SIGCONT)
        # The daemon kept reading the card meanwhile: the last value is there.
        sub.wait(analog, 300)
        # At most the messages in flight, then one per topic: no backlog.
        self.assertLess(sub.count(analog), 16 + 10, sub.messages[analog][-5:])


class ManyNodes(unittest.TestCase):
    def test_three_daemons_twelve_cards_one_subscriber(self):
        fx = Fixture()
        self.addCleanup(fx.close)
        broker = fx.broker()
        sub = fx.subscriber(broker, topics=("hidcard/#",))
        nodes = [fx.daemon(broker, f"node{i}", cards="0,1,2,3",
                           settings={"homeassistant": {"discovery": False}}) for i in range(3)]
        for d in nodes:
            for card in range(4):
                sub.wait(f"{d.topic}/card{card}/status", "online")
        online = [t for t in sub.messages if re.fullmatch(r"hidcard/node\d/card\d/status", t)]
        self.assertEqual(len(online), 12)
        # Drive each card with its own pattern; each emulator gets only its own.
        for i, d in enumerate(nodes):
            for card in range(4):
                sub.publish(f"{d.topic}/card{card}/digital_out/{(i + card) % 8}/set", "1")
        for i, d in enumerate(nodes):
            for card in range(4):
                bit = f"{1 << ((i + card) % 8):02x}"
                d.wait_report(card, f"00 03 {bit} {bit} 00 00 00 00 00")
                sub.wait(f"{d.topic}/card{card}/digital_out/{(i + card) % 8}", 1)
            self.assertEqual(len(d.reports()), len({r for r in d.reports()}))
            self.assertEqual(sorted({c for c, r in d.reports() if r.startswith("00 03 ")
                                     and r != "00 03 00 00 00 00 00 00 00"}), [0, 1, 2, 3])


class Security(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fx = Fixture()
        cls.certs = Certificates(cls.fx.root)
        cls.passwords = os.path.join(cls.fx.root, "passwords")
        subprocess.run(["mosquitto_passwd", "-b", "-c", cls.passwords, "card", "s3cret!"],
                       check=True, capture_output=True)
        with open(os.path.join(cls.fx.root, "good-password"), "w") as f:
            f.write("s3cret!\n")

    @classmethod
    def tearDownClass(cls):
        cls.fx.close()

    def expect_refusal(self, d, text):
        self.assertEqual(d.wait_exit(), 2, d.stderr())
        self.assertIn(text, d.stderr())

    def test_password_file_and_wrong_password(self):
        broker = self.fx.broker(password_file=self.passwords)
        sub = self.fx.subscriber(broker)  # anonymous: refused, sees nothing
        for protocol in ("5", "3.1.1"):
            with self.subTest(protocol=protocol):
                d = self.fx.daemon(broker, f"pw{protocol.replace('.', '')}", cards="0", settings={
                    "mqtt": {"username": "card", "protocol": protocol,
                             "password_file": os.path.join(self.fx.root, "good-password")}})
                wait_for(lambda: "connected to the broker" in d.stderr(), "the connection")
                d.close()
                bad = self.fx.daemon(broker, "wrongpw", cards="0", settings={
                    "mqtt": {"username": "card", "password": "guess", "protocol": protocol}})
                self.expect_refusal(bad, "the broker refused the connection: ")
                self.assertNotIn("guess", bad.stderr())
        sub.close()

    def test_tls_with_trusted_untrusted_and_client_certificates(self):
        broker = self.fx.broker(tls=self.certs, require_certificate=True)
        client = {"cert_file": self.certs.client_cert, "key_file": self.certs.client_key}
        good = self.fx.daemon(broker, "tlsgood", cards="0", settings={
            "mqtt": {"host": "localhost", "tls": True, "ca_file": self.certs.ca, **client}})
        wait_for(lambda: "connected to the broker" in good.stderr(), "the TLS connection")
        good.close()
        untrusted = self.fx.daemon(broker, "tlsbad", cards="0", settings={
            "mqtt": {"host": "localhost", "tls": True, "ca_file": self.certs.other_ca, **client}})
        self.expect_refusal(untrusted, "TLS connection to localhost:")
        self.assertIn("certificate verify failed", untrusted.stderr())


class Settings(unittest.TestCase):
    def run_daemon(self, *args, config=None):
        fx = Fixture()
        self.addCleanup(fx.close)
        argv = [DAEMON, *args]
        if config is not None:
            path = os.path.join(fx.root, "s.toml")
            with open(path, "w") as f:
                f.write(config)
            argv += ["-c", path]
        return subprocess.run(argv, capture_output=True, text=True, timeout=20,
                              env={**os.environ, "HIDCARD_SIM_DIR": fx.root})

    def test_bad_settings_end_with_a_clear_message(self):
        cases = [
            ("[mqtt]\nhots = 'x'\n", "unknown setting mqtt.hots"),
            ("[mqtt]\nport = 70000\n", "mqtt.port must be 1..65535"),
            ("[mqtt]\nport = 'x'\n", "mqtt.port must be an integer"),
            ("[mqtt\n", "s.toml:1:"),
            ("[topics]\nnode = 'a/b'\n", "topics.node \"a/b\" is not usable"),
            ("[topics]\nprefix = 'x/#'\n", "topics.prefix"),
            ("[cards]\ncards = [4]\n", "not a list of card numbers"),
            ("[mqtt]\npassword = 'p'\n", "a password needs mqtt.username"),
            ("[mqtt]\nprotocol = '4'\n", "mqtt.protocol must be"),
            ("[mqtt]\nca_file = '/x'\n", "certificate settings need mqtt.tls = true"),
        ]
        for config, message in cases:
            with self.subTest(config=config):
                r = self.run_daemon("--check", config=config)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)

    def test_command_line_overrides_and_never_takes_a_password(self):
        r = self.run_daemon("--check", "-H", "broker.example", "-n", "n1", "--no-discovery",
                            "-s", "inputs.analog_deadband=9",
                            config="[mqtt]\nhost = 'file'\nusername = 'u'\npassword = 'hidden'\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("host = 'broker.example'", r.stdout)
        self.assertIn("node = 'n1'", r.stdout)
        self.assertIn("discovery = false", r.stdout)
        self.assertIn("analog_deadband = 9", r.stdout)
        self.assertNotIn("hidden", r.stdout)
        r = self.run_daemon("--check", "-s", "mqtt.password=x")
        self.assertEqual(r.returncode, 1)
        self.assertIn("not taken from the command line", r.stderr)


if __name__ == "__main__":
    unittest.main()
