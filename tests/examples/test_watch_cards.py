"""The watching examples against hidcardsim: one loop over two cards.

HIDCARD_WATCHERS holds the commands to test, separated by "|" (each split
like a shell command line); each watches every present card and prints a
timestamped line per input change.  hidcardsim is taken from HIDCARD_BIN_DIR.
"""

import os
import re
import shlex
import signal
import subprocess
import time
import unittest

from simfixture import Sim, read_line

WATCHERS = [shlex.split(c) for c in os.environ.get("HIDCARD_WATCHERS", "").split("|") if c.strip()]
LINE = re.compile(r"^card (\d) at (\d+)\.(\d{9}) \(#(\d+)\): (digital .*)$")


class WatchTest(unittest.TestCase):
    def setUp(self):
        if not WATCHERS:
            self.skipTest("HIDCARD_WATCHERS names no program")

    def start(self, command):
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(), proc.stdout.close(),
                                 proc.stderr.close()))
        return proc

    def wait_change(self, proc, card, inputs):
        """The (seconds, sequence) of the next line of card with these inputs."""
        while True:
            line = read_line(proc.stdout, 15)
            self.assertIsNotNone(line, f"no line for card {card} with {inputs!r}")
            m = LINE.match(line.rstrip("\n"))
            if m and int(m.group(1)) == card and m.group(5).startswith(inputs):
                return int(m.group(2)) + int(m.group(3)) / 1e9, int(m.group(4))

    def test_two_cards_in_one_loop(self):
        for command in WATCHERS:
            with self.subTest(command[-1]), Sim(cards="0,1") as sim:
                proc = self.start(command)
                lines = {read_line(proc.stdout, 15) for _ in range(2)}
                self.assertEqual(lines, {"watching card 0\n", "watching card 1\n"})
                quiet = "digital 0 0 0 0 0 | analog 0 0 | counters 0 0 0 0 0"
                self.wait_change(proc, 0, quiet)

                # A change is printed with the time the library read it.
                before = time.monotonic()
                sim.command("digital 1 2 1")
                at, seq = self.wait_change(proc, 1, "digital 0 0 1 0 0 | analog 0 0")
                self.assertGreaterEqual(at, before)
                self.assertLessEqual(at, time.monotonic())
                sim.command("pulse 1 4 2")
                at2, seq2 = self.wait_change(proc, 1, "digital 0 0 1 0 0 | analog 0 0 | counters 0 0 0 0 2")
                self.assertGreater(at2, at)
                self.assertGreater(seq2, seq)

                # An unplugged card is said once; the other is still watched.
                sim.command("unplug 1")
                self.assertEqual(read_line(proc.stderr, 15),
                                 "card 1: ReadFile() failed for card 1 - Input/output error\n")
                sim.command("analog 0 1 700")
                self.wait_change(proc, 0, "digital 0 0 0 0 0 | analog 0 700")
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(30), 0, proc.stderr.read())

    def test_ends_with_one_once_every_card_is_gone(self):
        for command in WATCHERS:
            with self.subTest(command[-1]), Sim(cards="0") as sim:
                proc = self.start(command)
                self.assertEqual(read_line(proc.stdout, 15), "watching card 0\n")
                sim.command("unplug 0")
                self.assertEqual(proc.wait(30), 1)
                self.assertIn("card 0: ReadFile() failed for card 0 - Input/output error",
                              proc.stderr.read().decode())

    def test_no_card_is_a_failure(self):
        for command in WATCHERS:
            with self.subTest(command[-1]), Sim(cards="0") as sim:
                sim.command("unplug 0")
                time.sleep(0.1)
                proc = self.start(command)
                self.assertEqual(proc.wait(30), 1)
                self.assertIn("no card to watch", proc.stderr.read().decode())


if __name__ == "__main__":
    unittest.main()
