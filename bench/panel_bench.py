#!/usr/bin/python3
"""hidcard-panel's figures, printed as rows of the benchmark table (the same
columns as hidcard_bench's): with an emulated card reporting every
millisecond,

 - the time from an input change at the emulated card to the page's DOM
   showing it (a MutationObserver in headless Chromium notes the moment;
   both clocks are this machine's), median and 99th percentile, beside the
   browser's animation frame interval measured in the same page (the limit:
   the page redraws at most once a frame);
 - the panel's CPU time per second at that rate with the page open, beside
   hidcardcmd's monitor on the same card under the same input changes.

   bench/panel_bench.py [--smoke]      (HIDCARD_BIN_DIR: the programs, default build-release/bin)
"""

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "panel"))
os.environ.setdefault("HIDCARD_BIN_DIR", os.path.join(HERE, "..", "build-release", "bin"))

from panelfixture import BIN, Panel, Sim, start_browser, wait_for  # noqa: E402

SMOKE = "--smoke" in sys.argv
SAMPLES = 10 if SMOKE else 300
CPU_SECONDS = 1.0 if SMOKE else 5.0


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_per_second(pid, sim, seconds):
    """CPU seconds per second of pid while the card's counter moves at every
    report (one pulse a millisecond)."""
    stop = threading.Event()

    def feed():
        while not stop.is_set():
            sim.say("pulse 0 0 1")
            time.sleep(0.001)

    feeder = threading.Thread(target=feed)
    feeder.start()
    time.sleep(0.5)  # settle
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    stop.set()
    feeder.join()
    return (c1 - c0) / (t1 - t0)


def latencies(driver, sim):
    out = []
    for i in range(SAMPLES):
        value = 100 + (i * 37) % 900
        driver.execute_script(f"""
            const e = document.getElementById('c0-ain0');
            window.seenAt = 0;
            new MutationObserver((_, o) => {{
                if (e.textContent === '{value}') {{ window.seenAt = performance.timeOrigin + performance.now(); o.disconnect(); }}
            }}).observe(e, {{childList: true, characterData: true, subtree: true}});""")
        sent = time.time() * 1000
        sim.say(f"analog 0 0 {value}")
        seen = wait_for("the page", lambda: driver.execute_script("return window.seenAt;"), 5, 0.002)
        out.append(seen - sent)
        time.sleep(0.005 + (i % 7) * 0.003)  # not in step with the frames
    return out


def frame_interval(driver):
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1], t = [];
        const step = (now) => { t.push(now); if (t.length < 61) requestAnimationFrame(step);
            else { const d = t.slice(1).map((x, i) => x - t[i]).sort((a, b) => a - b); done(d[30]); } };
        requestAnimationFrame(step);""")


def row(figure, mine, limit, unit_fmt="%.2f"):
    ratio = "%.2f" % (mine / limit) if limit else "-"
    return f"| {figure} | {unit_fmt % mine} | {unit_fmt % limit} | {ratio} |  |  |"


def main():
    sim = Sim("0")
    sim.say("status_every 0 1000")  # a report every millisecond
    panel = Panel(sim)
    profile = tempfile.TemporaryDirectory(prefix="panel-bench-")
    driver = start_browser(profile.name)
    try:
        driver.set_script_timeout(30)
        driver.get(panel.url)
        wait_for("card 0", lambda: driver.execute_script(
            "return document.querySelector('#card-0:not(.gone)') !== null;"))
        status = "document.getElementById('c0-status').textContent"
        rate = wait_for("the card's reports", lambda: int(driver.execute_script(
            f"return ({status}.match(/(\\d+) reports/) || [0, 0])[1];")) >= 800 and
            driver.execute_script(f"return {status};"), 10)
        lat = latencies(driver, sim)
        frame = frame_interval(driver)
        panel_cpu = cpu_per_second(panel.proc.pid, sim, CPU_SECONDS)
    finally:
        driver.quit()
        profile.cleanup()
        panel.stop()

    env = dict(os.environ, HIDCARD_SIM_DIR=sim.dir)
    cmd = subprocess.Popen([os.path.join(BIN, "hidcardcmd")], stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, env=env)
    try:
        time.sleep(0.5)
        cmd_cpu = cpu_per_second(cmd.pid, sim, CPU_SECONDS)
    finally:
        cmd.stdin.close()
        cmd.wait(10)
        sim.stop()

    print("| Figure | hidcard | limit | ratio | goal | met |")
    print("|---|---:|---:|---:|---|---|")
    print(row("Panel: report at the card to the page's DOM, median (ms; limit: a frame)",
              statistics.median(lat), frame))
    print(row("Panel: report at the card to the page's DOM, 99th percentile (ms; limit: a frame)",
              percentile(lat, 99), frame))
    print(row("Panel CPU at 1 kHz with the page open (ms/s; limit: hidcardcmd's monitor)",
              panel_cpu * 1000, cmd_cpu * 1000))
    print(f"({len(lat)} samples; the page said: {rate}; the card reports every 1 ms, so up to 1 ms"
          " of each latency is the card's own pace)")


if __name__ == "__main__":
    main()
