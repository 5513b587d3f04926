"""The examples against hidcardsim: the light walks, and input changes are printed.

HIDCARD_EXAMPLES holds the example commands to test, separated by "|" (each
is split like a shell command line); hidcardsim is taken from HIDCARD_BIN_DIR.
"""

import os
import shlex
import signal
import subprocess
import unittest

from simfixture import Sim, read_line, wait_for

EXAMPLES = [shlex.split(c) for c in os.environ.get("HIDCARD_EXAMPLES", "").split("|") if c.strip()]


def walk(log, card=0):
    """The digital levels of every output report that sets all eight outputs."""
    levels = []
    with open(log) as f:
        for line in f:
            fields = line.split()
            # card, report id, then the report: code 3 (outputs), mask 0xff, levels.
            if fields[0] == str(card) and fields[2:4] == ["03", "ff"]:
                levels.append(int(fields[4], 16))
    return levels


class ExampleTest(unittest.TestCase):
    def setUp(self):
        if not EXAMPLES:
            self.skipTest("HIDCARD_EXAMPLES names no example")

    def start(self, command, *args):
        proc = subprocess.Popen(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(), proc.stdout.close(),
                                 proc.stderr.close()))
        return proc

    def test_the_light_walks(self):
        for command in EXAMPLES:
            with self.subTest(command[-1]), Sim(cards="0") as sim:
                proc = self.start(command, "10")
                self.assertEqual(proc.wait(60), 0, proc.stderr.read())
                # The emulator logs a report once it has read it, which may
                # be after the example has ended.
                expected = [1, 2, 4, 8, 16, 32, 64, 128, 1, 2]
                wait_for(lambda: len(walk(sim.log)) >= len(expected), "the walk in the log")
                self.assertEqual(walk(sim.log)[: len(expected)], expected)

    def test_input_changes_are_printed_until_interrupted(self):
        for command in EXAMPLES:
            with self.subTest(command[-1]), Sim(cards="0") as sim:
                proc = self.start(command)

                def wait_line(want):
                    while True:
                        line = read_line(proc.stdout, 15)
                        self.assertIsNotNone(line, f"no line with {want!r}")
                        if want in line:
                            return line

                wait_line("inputs: digital 0 0 0 0 0 | analog 0 0 | counters 0 0 0 0 0")
                sim.command("digital 0 1 1")
                sim.command("analog 0 0 512")
                wait_line("inputs: digital 0 1 0 0 0 | analog 512 0")
                sim.command("pulse 0 2 3")
                wait_line("counters 0 0 3 0 0")
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(30), 0, proc.stderr.read())


if __name__ == "__main__":
    unittest.main()
