"""Real parts for the panel's tests and benchmark: hidcardsim serving alone
(input commands through its standard input, output reports in its log),
hidcard-panel on a free loopback port, and Debian's headless Chromium."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

BIN = os.environ.get("HIDCARD_BIN_DIR", "build/bin")
WAIT = 10.0


def wait_for(what, predicate, timeout=WAIT, every=0.01):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(every)


def read_line(stream, timeout, what):
    """One line of a child's output, within timeout."""
    os.set_blocking(stream.fileno(), False)
    buf = b""
    end = time.monotonic() + timeout
    while b"\n" not in buf:
        chunk = stream.read()
        if chunk:
            buf += chunk
        elif time.monotonic() > end:
            raise AssertionError(f"no {what} within {timeout} s: {buf!r}")
        else:
            time.sleep(0.01)
    return buf.decode().splitlines()[0]


class Sim:
    """hidcardsim serving cards alone; say() writes input commands."""

    def __init__(self, cards="0", extra=()):
        self.tmp = tempfile.mkdtemp(prefix="panel-test-")
        self.log = os.path.join(self.tmp, "reports.log")
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "hidcardsim"), "-c", cards, "-l", self.log, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = read_line(self.proc.stdout, WAIT, "HIDCARD_SIM_DIR line")
        self.dir = line.split("=", 1)[1]

    def say(self, *lines):
        self.proc.stdin.write("".join(l + "\n" for l in lines).encode())
        self.proc.stdin.flush()

    def reports(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            s.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Panel:
    """hidcard-panel on the emulator's cards; url is what it printed."""

    def __init__(self, sim, *args):
        env = dict(os.environ, HIDCARD_SIM_DIR=sim.dir)
        self.proc = subprocess.Popen([os.path.join(BIN, "hidcard-panel"), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        line = read_line(self.proc.stdout, WAIT, "URL line")
        self.url = re.search(r"http://\S+", line).group(0)
        self.port = int(re.search(r":(\d+)/", self.url).group(1))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status, err


def browser_missing():
    """What is missing for the browser tests, or None."""
    missing = [p for p, path in (("chromium", "/usr/bin/chromium"),
                                 ("chromium-driver", "/usr/bin/chromedriver"))
               if not os.path.exists(path)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    return missing or None


def start_browser(profile_dir, width=1280, height=1000):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-quic",
                "--disable-dev-shm-usage", f"--user-data-dir={profile_dir}",
                f"--window-size={width},{height}"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
