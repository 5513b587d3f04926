"""hidcard-panel in a real browser (Debian's headless Chromium through
chromedriver) against emulated cards: what the page shows, what its controls
send to the card (checked in the emulator's report log), unplug and plug, a
restart of the server, and the access rules off loopback."""

import http.client
import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

from panelfixture import BIN, Panel, Sim, browser_missing, start_browser, wait_for

ARTIFACTS = os.environ.get("PANEL_ARTIFACT_DIR", tempfile.gettempdir())
MISSING = browser_missing()


def request(port, method, path, host=None, headers=None, body=None, address="127.0.0.1"):
    conn = http.client.HTTPConnection(address, port, timeout=5)
    h = {"Host": f"{address}:{port}" if host is None else host}
    h.update(headers or {})
    conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, dict(r.getheaders()), data


def command_body(**fields):
    return json.dumps(fields).encode()


@unittest.skipIf(MISSING, f"the browser tests need {MISSING}")
class PanelInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("0,2")
        cls.panel = Panel(cls.sim)
        cls.profile = tempfile.TemporaryDirectory(prefix="panel-chromium-")
        cls.driver = start_browser(cls.profile.name)
        cls.driver.get(cls.panel.url)
        cls.wait_js("document.querySelector('#card-0:not(.gone)') && "
                    "document.querySelector('#card-2:not(.gone)')", "both cards shown")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.profile.cleanup()
        status, err = cls.panel.stop()
        cls.sim.stop()
        if status != 0:
            raise AssertionError(f"hidcard-panel ended with {status}: {err}")

    @classmethod
    def wait_js(cls, expression, what, timeout=10):
        return wait_for(what, lambda: cls.driver.execute_script(f"return {expression};"), timeout)

    def el(self, element_id):
        return self.driver.find_element("id", element_id)

    def wait_report(self, line, timeout=5):
        """Waits for an output report line in the emulated card's log."""
        wait_for(f"report '{line}' at the card", lambda: line in self.sim.reports(), timeout)

    def wait_text(self, element_id, text, timeout=5):
        self.wait_js(f"document.getElementById('{element_id}').textContent === '{text}'",
                     f"{element_id} showing {text}", timeout)

    def test_present_cards_shown_and_absent_ones_not(self):
        ids = self.driver.execute_script(
            "return [...document.querySelectorAll('section.card')].map(e => e.id);")
        self.assertEqual(ids, ["card-0", "card-2"])
        self.wait_js("document.getElementById('c0-status').textContent.startsWith('connected')",
                     "card 0 status line")
        status = self.el("c0-status").text
        self.assertRegex(status, r"connected · last report \d\d:\d\d:\d\d\.\d{3} · \d+ reports/s")
        self.assertEqual(self.el("server").text, "server connected")
        # The settings as the card answered them (power-on values).
        shown = self.driver.execute_script(
            "return ['c0-min', 'c0-max', 'c0-deb4', 'c0-dmode7', 'c0-pmode1']"
            ".map(id => document.getElementById(id).value);")
        self.assertEqual(shown, ["10", "100", "1", "0", "0"])

    def test_toggle_sends_output_report_and_shows_read_back(self):
        self.el("c0-dout3").click()
        self.wait_report("0 00 03 08 08 00 00 00 00 00")  # mask 0x08, level 0x08
        self.wait_js("document.getElementById('c0-dout3').checked", "output 3 shown on")
        self.el("c0-dout3").click()
        self.wait_report("0 00 03 08 00 00 00 00 00 00")
        self.wait_js("!document.getElementById('c0-dout3').checked", "output 3 shown off")

    def test_input_change_reaches_the_page_within_200_ms(self):
        cases = [("analog 0 0 777", "c0-ain0", "textContent === '777'"),
                 ("digital 0 2 1", "c0-din2", "classList.contains('on')"),
                 ("pulse 2 4 3", "c2-cnt4", "textContent === '3'")]
        for command, element_id, shown in cases:
            with self.subTest(command=command):
                # The page notes when the element changes; both clocks are
                # this machine's wall clock.
                self.driver.execute_script(f"""
                    const e = document.getElementById('{element_id}');
                    window.seenAt = 0;
                    new MutationObserver((_, o) => {{
                        if (e.{shown}) {{ window.seenAt = performance.timeOrigin + performance.now(); o.disconnect(); }}
                    }}).observe(e, {{childList: true, attributes: true, characterData: true, subtree: true}});""")
                sent = time.time() * 1000
                self.sim.say(command)
                seen = self.wait_js("window.seenAt", f"{element_id} changed")
                self.assertLess(seen - sent, 200, f"{command} took {seen - sent:.1f} ms")

    def test_pwm_slider_sends_value_and_shows_read_back(self):
        from selenium.webdriver.common.keys import Keys
        slider = self.el("c0-pwm1")
        slider.send_keys(Keys.END)  # the slider's maximum, 1023
        self.wait_report("0 00 03 00 00 02 00 00 03 ff")  # PWM 1 flag, value 0x03ff
        self.wait_text("c0-pwmv1", "1023")
        slider.send_keys(Keys.HOME)
        self.wait_report("0 00 03 00 00 02 00 00 00 00")
        self.wait_text("c0-pwmv1", "0")

    def test_counter_reset_button_sets_the_counter_to_zero(self):
        self.sim.say("pulse 0 1 5")
        self.wait_text("c0-cnt1", "5")
        self.el("c0-reset1").click()
        self.wait_report("0 00 05 11 00 00 00 00 00 00")  # load 0 into counter 1
        self.wait_text("c0-cnt1", "0")

    def test_settings_ranges_are_enforced_in_page_and_server(self):
        self.driver.execute_script("document.querySelector('#card-2 details').open = true;")
        field = self.el("c2-min")
        field.clear()
        field.send_keys("20\t")
        self.wait_report("2 00 01 00 00 00 00 14 00 64")  # min 20, max 100
        before = len(self.sim.reports())
        field.clear()
        field.send_keys("5\t")
        self.assertFalse(self.driver.execute_script("return arguments[0].validity.valid;", field))
        # The same out-of-range values sent straight to the server.
        port = self.panel.port
        origin = {"Origin": f"http://127.0.0.1:{port}", "Content-Type": "application/json"}
        for body in (dict(card=2, op="min_interval", value=5),
                     dict(card=2, op="max_interval", value=50001),
                     dict(card=2, op="debounce", index=5, value=1),
                     dict(card=2, op="pwm_out", index=0, value=1024),
                     dict(card=4, op="digital_out", index=0, value=1),
                     dict(card=2, op="digital_out", index=0, value="1"),
                     dict(card=2, op="launch", value=1)):
            with self.subTest(body=body):
                status, _, data = request(port, "POST", "/api/command", headers=origin,
                                          body=command_body(**body))
                self.assertEqual(status, 400, data)
                self.assertIn("error", json.loads(data))
        time.sleep(0.3)
        # Only the panel's read-back queries (codes 02, 04, 06) reached the card since.
        sent = [r for r in self.sim.reports()[before:] if r.split()[2] not in ("02", "04", "06")]
        self.assertEqual(sent, [], "a refused value reached the card")
        field.clear()
        field.send_keys("30\t")  # corrected: sent
        self.wait_report("2 00 01 00 00 00 00 1e 00 64")

    def test_change_made_by_another_program_shows(self):
        env = dict(os.environ, HIDCARD_SIM_DIR=self.sim.dir)
        out = subprocess.run([os.path.join(BIN, "hidcardcmd"), "-b", "2", "-c", "set_digital_out 6 1"],
                             env=env, capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"OK\n")
        self.wait_js("document.getElementById('c2-dout6').checked", "output 6 set by hidcardcmd")

    def test_unplug_shows_the_card_gone_and_plug_brings_it_back(self):
        self.sim.say("unplug 2")
        self.wait_js("document.getElementById('card-2').classList.contains('gone')", "card 2 gone")
        self.assertTrue(self.el("c2-status").text.startswith("gone"))
        self.assertNotEqual(self.el("c2-error").text, "")  # the library's reason
        self.sim.say("plug 2")
        self.wait_js("!document.getElementById('card-2').classList.contains('gone')", "card 2 back")
        self.wait_js("document.getElementById('c2-status').textContent.startsWith('connected')",
                     "card 2 connected")

    def test_a_card_that_cannot_be_opened_shows_the_librarys_words(self):
        self.sim.say("unplug 2", "fault 2 no-answer on", "plug 2")
        self.wait_js("document.getElementById('c2-status').textContent.startsWith('present, not connected')",
                     "card 2 present but not open")
        self.assertEqual(self.el("c2-error").text,
                         "Timeout waiting for answer of K8055 card number 2")
        self.sim.say("fault 2 no-answer off")
        self.wait_js("document.getElementById('c2-status').textContent.startsWith('connected')",
                     "card 2 opened on the next try")
        self.assertEqual(self.el("c2-error").text, "")

    def test_host_of_another_name_is_refused_on_loopback(self):
        port = self.panel.port
        for host in ("evil.example:%d" % port, "127.0.0.1:1", ""):
            with self.subTest(host=host):
                status, _, _ = request(port, "GET", "/", host=host)
                self.assertEqual(status, 421)
        status, _, _ = request(port, "GET", "/", host=f"localhost:{port}")
        self.assertEqual(status, 200)

    def test_screenshots_laptop_and_phone(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.sim.say("analog 0 1 300", "digital 0 0 1", "pulse 0 0 12")
        self.wait_text("c0-cnt0", "12")
        self.driver.execute_script("document.querySelector('#card-0 details').open = true;")
        self.driver.set_window_size(1280, 1000)
        laptop = os.path.join(ARTIFACTS, "panel.png")
        self.assertTrue(self.driver.save_screenshot(laptop))
        self.driver.set_window_size(390, 844)
        self.wait_js("document.getElementById('card-0').getBoundingClientRect().width <= 390",
                     "the phone layout")
        phone = os.path.join(ARTIFACTS, "panel-phone.png")
        self.assertTrue(self.driver.save_screenshot(phone))
        self.driver.set_window_size(1280, 1000)
        for path in (laptop, phone):
            self.assertGreater(os.path.getsize(path), 10000)

    def test_zz_page_reconnects_after_server_restart(self):
        port = self.panel.port
        status, err = self.panel.stop()
        self.assertEqual(status, 0, err)
        self.wait_js("document.getElementById('server').textContent.startsWith('server gone')",
                     "the page noticing the server is gone")
        type(self).panel = Panel(self.sim, "-p", str(port))
        self.wait_js("document.getElementById('server').textContent === 'server connected'",
                     "the page reconnected")
        self.wait_js("!document.getElementById('card-0').classList.contains('gone')", "card 0 back")
        self.el("c0-dout7").click()
        self.wait_report("0 00 03 80 80 00 00 00 00 00")


@unittest.skipIf(MISSING, f"the browser tests need {MISSING}")
class PanelOffLoopback(unittest.TestCase):
    """Listening on an explicit address (127.0.0.2: this machine only, but
    not the default) needs the token printed at start."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("0")
        cls.panel = Panel(cls.sim, "-a", "127.0.0.2")
        cls.port = cls.panel.port
        cls.token = cls.panel.url.split("?token=")[1]
        cls.host = f"127.0.0.2:{cls.port}"
        cls.origin = f"http://{cls.host}"

    @classmethod
    def tearDownClass(cls):
        status, err = cls.panel.stop()
        cls.sim.stop()
        if status != 0:
            raise AssertionError(f"hidcard-panel ended with {status}: {err}")

    def get(self, path, **kw):
        return request(self.port, "GET", path, address="127.0.0.2", **kw)

    def cookie(self):
        status, headers, _ = self.get(f"/?token={self.token}")
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        cookie = headers["Set-Cookie"].split(";")[0]
        self.assertIn("HttpOnly", headers["Set-Cookie"])
        self.assertIn("SameSite=Strict", headers["Set-Cookie"])
        return cookie

    def test_url_carries_a_fresh_token(self):
        self.assertRegex(self.token, r"^[0-9a-f]{32}$")

    def test_requests_without_the_token_are_refused(self):
        for path in ("/", "/panel.js", "/api/limits", "/api/events", "/?token=0123456789abcdef"):
            with self.subTest(path=path):
                status, _, _ = self.get(path)
                self.assertEqual(status, 403)
        status, _, _ = request(self.port, "POST", "/api/command", address="127.0.0.2",
                               headers={"Origin": self.origin, "Content-Type": "application/json"},
                               body=command_body(card=0, op="digital_out", index=1, value=1))
        self.assertEqual(status, 403)

    def test_token_and_own_origin_drive_the_card_but_a_foreign_origin_does_not(self):
        cookie = self.cookie()
        status, _, _ = self.get("/api/limits", headers={"Cookie": cookie})
        self.assertEqual(status, 200)
        body = command_body(card=0, op="digital_out", index=1, value=1)
        refused = [
            {"Origin": "http://evil.example", "Content-Type": "application/json"},
            {"Content-Type": "application/json"},  # no Origin at all
            {"Origin": self.origin, "Content-Type": "text/plain"},  # a form could send this
            {"Origin": self.origin, "Content-Type": "application/json", "Sec-Fetch-Site": "cross-site"},
        ]
        for headers in refused:
            with self.subTest(headers=headers):
                status, _, _ = request(self.port, "POST", "/api/command", address="127.0.0.2",
                                       headers=dict(headers, Cookie=cookie), body=body)
                self.assertIn(status, (403, 415))
        status, _, _ = self.get("/api/events", headers={"Cookie": cookie, "Origin": "http://evil.example"})
        self.assertEqual(status, 403)
        # A name rebound to this address is refused even with the token.
        status, _, _ = self.get("/", host=f"evil.example:{self.port}", headers={"Cookie": cookie})
        self.assertEqual(status, 421)
        time.sleep(0.2)
        self.assertNotIn("0 00 03 02 02 00 00 00 00 00", self.sim.reports())
        status, _, data = request(self.port, "POST", "/api/command", address="127.0.0.2",
                                  headers={"Origin": self.origin, "Content-Type": "application/json",
                                           "Cookie": cookie}, body=body)
        self.assertEqual(status, 200, data)
        wait_for("the report at the card", lambda: "0 00 03 02 02 00 00 00 00 00" in self.sim.reports())

    def test_browser_with_the_printed_url_gets_the_panel(self):
        with tempfile.TemporaryDirectory(prefix="panel-chromium-") as profile:
            driver = start_browser(profile)
            try:
                driver.get(self.panel.url)
                wait_for("card 0 in the page", lambda: driver.execute_script(
                    "return document.querySelector('#card-0:not(.gone)') !== null;"))
                self.assertEqual(driver.current_url, f"http://{self.host}/")  # token out of the bar
            finally:
                driver.quit()


class PanelProgram(unittest.TestCase):
    """The program's start: its port, its token file, its usage errors."""

    def run_panel(self, *args):
        return subprocess.run([os.path.join(BIN, "hidcard-panel"), *args], capture_output=True,
                              timeout=10, env=dict(os.environ, HIDCARD_SIM_DIR="/nonexistent"))

    def test_a_port_in_use_is_an_error(self):
        sim = Sim("0")
        panel = Panel(sim)
        try:
            out = self.run_panel("-p", str(panel.port))
            self.assertEqual(out.returncode, 1)
            self.assertIn(b"Address already in use", out.stderr)
        finally:
            panel.stop()
            sim.stop()

    def test_a_card_reporting_every_millisecond_is_sent_at_most_once_a_frame(self):
        sim = Sim("0")
        sim.say("status_every 0 1000")
        panel = Panel(sim)
        stop = threading.Event()

        def feed():  # a counter that moves with (nearly) every report
            while not stop.is_set():
                sim.say("pulse 0 0 1")
                time.sleep(0.001)

        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", panel.port, timeout=5)
            conn.request("GET", "/api/events", headers={"Host": f"127.0.0.1:{panel.port}"})
            events = conn.getresponse()
            frames, first, last, end = 0, None, None, time.monotonic() + 2
            while time.monotonic() < end:
                line = events.fp.readline()
                if line.startswith(b"data: "):
                    frames += 1
                    counter = json.loads(line[6:])["cards"][0]["counter"][0]
                    first = counter if first is None else first
                    last = counter
            conn.close()
        finally:
            stop.set()
            feeder.join()
            panel.stop()
            sim.stop()
        self.assertGreater(last - first, 300, "the counter hardly moved")  # hundreds of reports
        self.assertLessEqual(frames, 2 * 63 + 2)  # one a 16 ms frame, and the first
        self.assertGreater(frames, 20)

    def test_usage_errors(self):
        for args in (["-p", "65536"], ["-p", "x"], ["extra"], ["-a", ""], ["--bogus"]):
            with self.subTest(args=args):
                out = self.run_panel(*args)
                self.assertEqual(out.returncode, 2)
                self.assertIn(b"hidcard-panel: ", out.stderr)
        out = self.run_panel("-h")
        self.assertEqual(out.returncode, 0)
        self.assertIn(b"--token-file", out.stdout)

    def test_token_file_is_required_and_never_printed(self):
        sim = Sim("0")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "token")
            with open(path, "w") as f:
                f.write("my-panel-token-0123456789\n")
            os.chmod(path, 0o640)
            panel = Panel(sim, "-t", path)  # on loopback: the file asks for a token too
            try:
                self.assertNotIn("my-panel-token", panel.url)
                status, _, _ = request(panel.port, "GET", "/")
                self.assertEqual(status, 403)
                status, _, _ = request(panel.port, "GET", "/api/limits", headers={
                    "Cookie": f"hidcard_panel_token_{panel.port}=my-panel-token-0123456789"})
                self.assertEqual(status, 200)
            finally:
                _, err = panel.stop()
                sim.stop()
            self.assertIn("can be read by others", err)
            self.assertNotIn("my-panel-token", err)


if __name__ == "__main__":
    unittest.main()
