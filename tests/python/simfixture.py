"""hidcardsim as a fixture: a served card directory driven through stdin."""

import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

BIN_DIR = os.environ.get("HIDCARD_BIN_DIR", "")
LIBRARY = os.environ.get("HIDCARD_TEST_LIBRARY")  # the build tree's libhidcard.so.1
HIDCARDSIM = os.path.join(BIN_DIR, "hidcardsim")


def read_line(stream, timeout):
    """One line of a binary pipe within timeout seconds, or None."""
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            return None
        line += chunk
    return line.decode()


class Sim:
    """hidcardsim serving cards in a private directory.

    HIDCARD_SIM_DIR of this process points at it while the fixture lives, so
    the library of this process sees its cards; input commands go to its
    standard input.  Every output report it receives is in self.log.
    With export=False the environment stays as it is (for fixtures that run
    several emulators, each for a program of its own).
    """

    def __init__(self, cards="0", export=True):
        self.root = tempfile.mkdtemp(prefix="hidcard-test-")
        self.dir = os.path.join(self.root, "bus")
        self.log = os.path.join(self.root, "reports.log")
        os.mkdir(self.dir, 0o700)  # a directory only this user may write to
        self.proc = subprocess.Popen([HIDCARDSIM, "-c", cards, "-d", self.dir, "-l", self.log],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = read_line(self.proc.stdout, 10)
        if line is None or not line.startswith("HIDCARD_SIM_DIR="):
            self.close()
            raise RuntimeError(f"hidcardsim did not start (first line {line!r})")
        self._export = export
        if export:
            self._saved = os.environ.get("HIDCARD_SIM_DIR")
            os.environ["HIDCARD_SIM_DIR"] = self.dir

    def command(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def close(self):
        if not getattr(self, "_export", False):
            pass
        elif getattr(self, "_saved", None) is None:
            os.environ.pop("HIDCARD_SIM_DIR", None)
        else:
            os.environ["HIDCARD_SIM_DIR"] = self._saved
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        for stream in (self.proc.stdin, self.proc.stdout):
            stream.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_for(predicate, what, timeout=10):
    """Call predicate until it returns a true value (bounded by timeout seconds)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


def report(*head):
    """An emulator command that sends one 16-byte report of card 0 beginning with head."""
    return "send 0 " + " ".join(f"{b:02x}" for b in list(head) + [0] * (16 - len(head)))


class QuietCardTest(unittest.TestCase):
    """Card 0 of an emulator of its own, open through the binding as self.card:
    it sends nothing on its own (self.sim sends what the test asks) and
    nothing is queued when a test begins."""

    def setUp(self):
        import hidcard  # only the binding's tests have it on their path

        self.sim = Sim(cards="0")
        self.addCleanup(self.sim.close)
        self.sim.command("fault 0 no-status on")
        self.card = hidcard.Card(0, library=LIBRARY)
        self.addCleanup(self.card.close)
        # Every report sent before the marker is taken with it: the queue is
        # empty, and the card sends nothing on its own from now on.
        self.sim.command(report(0x55, 0xAA))
        for e in self.card.events(5):
            if e.report[:2] == b"\x55\xaa":
                break
        else:
            self.fail("the marker report never came")
        self.card.recv(0)
