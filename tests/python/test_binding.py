"""The Python binding against hidcardsim, through the build tree's library."""

import inspect
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest

import hidcard
from simfixture import LIBRARY, Sim, wait_for


class BindingTest(unittest.TestCase):
    def setUp(self):
        self.sim = Sim(cards="0")
        self.addCleanup(self.sim.close)
        self.card = hidcard.Card(0, library=LIBRARY)
        self.addCleanup(self.card.close)

    def test_outputs_reach_the_card(self):
        card = self.card
        card.set_digital_out(3, True)
        card.set_pwm_out(1, 1023)
        card.query_output()  # the emulator's answer replaces the cached values
        self.assertEqual(card.get_output(), hidcard.Output(digital=0x08, pwm0=0, pwm1=1023))
        self.assertEqual(card.get_digital_out(3), 1)

        # With auto-flush off nothing is sent until flush.
        self.assertIs(card.set_auto_flush(False), True)
        self.assertIs(card.get_auto_flush(), False)
        card.set_digital_out_all(0xFF, 0x81)
        card.query_output()
        self.assertEqual(card.get_digital_out_all(), 0x08)
        card.flush()
        card.query_output()
        self.assertEqual(card.get_digital_out_all(), 0x81)

    def test_settings_are_read_back(self):
        card = self.card
        card.set_min_report_interval(20)
        card.set_max_report_interval(300)
        card.set_debounce_time(4, 77)
        card.query_config1()
        card.query_counter_debounce()
        self.assertEqual((card.get_min_report_interval(), card.get_max_report_interval()), (20, 300))
        self.assertEqual(card.get_debounce_time(4), 77)

    def test_inputs_arrive_as_status_blocks(self):
        card = self.card
        self.sim.command("digital 0 2 1")
        self.sim.command("analog 0 1 700")
        status = wait_for(lambda: (lambda s: s if s.digital_in == 0x04 and s.analog_in[1] == 700 else None)(
            card.recv()), "the inputs in a status report")
        self.assertIsInstance(status, hidcard.StatusBlock)
        self.assertEqual(status.type, 1)
        self.assertEqual(len(status.counter), 5)
        self.assertEqual((card.get_digital_in(2), card.get_digital_in_all(), card.get_analog_in(1)),
                         (1, 0x04, 700))
        raw = card.recv_raw()
        self.assertIsInstance(raw, bytes)
        self.assertEqual(len(raw), 16)
        self.assertIsInstance(card.poll(), bool)

    def test_failures_raise_the_library_text(self):
        card = self.card
        cases = [
            (lambda: card.get_digital_in(5), "hidcard_get_digital_in", "Invalid digital input port number 5"),
            (lambda: card.set_pwm_out(-1, 0), "hidcard_set_pwm_out", "Invalid pwm output port number -1"),
            (lambda: card.set_min_report_interval(9), "hidcard_set_min_report_interval",
             "Invalid minimum report interval 9"),
            (lambda: hidcard.Card(1, library=LIBRARY), "hidcard_open", "K8055 card number 1 not present"),
            (lambda: hidcard.Card(0, library=LIBRARY), "hidcard_open", "K8055 card number 0 already open"),
        ]
        for call, function, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(hidcard.HidcardError) as caught:
                    call()
                self.assertEqual((caught.exception.function, str(caught.exception)), (function, text))

    def test_arguments_are_never_cut_to_32_bits(self):
        # 2**32 + 3 cut to 32 bits would be port 3.
        with self.assertRaises(OverflowError):
            self.card.set_digital_out(2**32 + 3, 1)
        self.card.query_output()
        self.assertEqual(self.card.get_digital_out_all(), 0)
        with self.assertRaises(ValueError):
            self.card.send_raw(b"\x03\x01")

    def test_error_text_belongs_to_the_failing_thread(self):
        failures = {}

        def fail_repeatedly(call, key):
            texts = set()
            for _ in range(300):
                try:
                    call()
                except hidcard.HidcardError as err:
                    texts.add(str(err))
            failures[key] = texts

        threads = [threading.Thread(target=fail_repeatedly, args=(lambda: self.card.get_counter(7), "c")),
                   threading.Thread(target=fail_repeatedly, args=(lambda: self.card.get_pwm_out(9), "p"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, {"c": {"Invalid counter number 7"}, "p": {"Invalid pwm output port number 9"}})

    def test_context_manager_closes_the_card(self):
        self.card.close()
        with self.assertRaises(RuntimeError):
            with hidcard.Card(0, library=LIBRARY) as card:
                self.assertTrue(card.is_open)
                raise RuntimeError("leave the block")
        self.assertFalse(card.is_open)
        with self.assertRaises(hidcard.HidcardError) as caught:
            card.get_digital_out(0)
        self.assertEqual(str(caught.exception), "K8055 card number 0 not open")
        card.open()  # the card can be opened again: close really closed it
        self.assertTrue(card.is_open)
        card.close()
        card.close()  # closing a closed Card does nothing

    def test_a_forked_child_leaving_the_block_keeps_the_parents_card(self):
        # The child leaves the with block through sys.exit, which closes its
        # copy of the card; the parent's card must not notice.
        script = textwrap.dedent("""
            import os, sys, hidcard
            with hidcard.Card(0, library=sys.argv[1]) as card:
                pid = os.fork()
                if pid == 0:
                    sys.exit(0)
                _, status = os.waitpid(pid, 0)
                card.query_config1()
                card.recv()
                card.set_digital_out(2, True)
                print("parent", os.waitstatus_to_exitcode(status))
        """)
        proc = subprocess.run([sys.executable, "-c", script, LIBRARY or ""], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (0, "parent 0\n"), proc.stderr)

    def test_unplug_fails_the_waiting_receive(self):
        self.card.recv()
        self.sim.command("unplug 0")
        with self.assertRaises(hidcard.HidcardError) as caught:
            wait_for(lambda: self.card.recv() and False, "the receive to fail")
        self.assertIn("card 0", str(caught.exception))
        self.card.close()


def load_in_child(package_parent, env):
    """Load the library through the package under package_parent in a fresh
    interpreter: (True, the file loaded) or (False, the error's text)."""
    code = ("import hidcard, sys\n"
            "try:\n    print('LOADED', hidcard.load_library()._name)\n"
            "except OSError as err:\n    print('ERROR', err)\n")
    env = {**{k: v for k, v in os.environ.items() if k not in ("HIDCARD_LIBRARY", "PYTHONPATH")},
           "PYTHONPATH": package_parent, **env}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60, cwd="/").stdout.strip()
    kind, _, text = out.partition(" ")
    return kind == "LOADED", text


class LoadingTest(unittest.TestCase):
    def test_where_the_library_is_looked_for(self):
        root = tempfile.mkdtemp(prefix="hidcard-tree-")
        self.addCleanup(shutil.rmtree, root)
        # A source tree: its markers, the package, and a build directory
        # whose library is the build tree's one.
        for marker in ("CMakeLists.txt", "hidcard/hidcard.h"):
            os.makedirs(os.path.dirname(os.path.join(root, marker)), exist_ok=True)
            open(os.path.join(root, marker), "w").close()
        shutil.copytree(os.path.dirname(hidcard.__file__), os.path.join(root, "python", "hidcard"))
        built = os.path.join(root, "build", "lib", hidcard.SONAME)
        os.makedirs(os.path.dirname(built))
        os.symlink(LIBRARY, built)
        # The package alone, outside any source tree.
        alone = os.path.join(root, "alone")
        shutil.copytree(os.path.dirname(hidcard.__file__), os.path.join(alone, "hidcard"))
        in_tree = os.path.join(root, "python")

        self.assertEqual(load_in_child(in_tree, {}), (True, built))
        self.assertEqual(load_in_child(alone, {"HIDCARD_LIBRARY": LIBRARY}), (True, LIBRARY))
        # A variable that names no library is an error of its own: nothing
        # else is tried behind the user's back.
        loaded, text = load_in_child(in_tree, {"HIDCARD_LIBRARY": "/nonexistent/libhidcard.so.1"})
        self.assertFalse(loaded)
        self.assertIn("/nonexistent/libhidcard.so.1 (HIDCARD_LIBRARY): no such file", text)
        self.assertNotIn(built, text)
        # Without a build tree only the system's search is left, and the
        # error says so (unless this machine has hidcard installed).
        os.remove(built)
        loaded, text = load_in_child(in_tree, {})
        if loaded:
            self.assertEqual(text, hidcard.SONAME)
        else:
            self.assertIn(f"{built} (the source tree's build): no such file", text)
            self.assertIn("the system's search", text)
            self.assertIn("HIDCARD_LIBRARY", text)

    def test_every_public_call_is_documented_and_typed(self):
        public = [getattr(hidcard, name) for name in hidcard.__all__]
        functions = [f for f in public if inspect.isfunction(f)]
        for cls in (c for c in public if inspect.isclass(c)):
            functions += [f for name, f in vars(cls).items()
                          if inspect.isfunction(f) and (not name.startswith("_") or name in
                                                        ("__init__", "__enter__", "__exit__"))]
            functions += [p.fget for p in vars(cls).values() if isinstance(p, property)]
        self.assertGreater(len(functions), 40)
        for f in functions:
            with self.subTest(f.__qualname__):
                self.assertTrue(inspect.getdoc(f), "no docstring")
                hints = f.__annotations__
                params = [p for p in inspect.signature(f).parameters if p != "self"]
                self.assertEqual([p for p in params if p not in hints], [], "parameters without a type")
                self.assertIn("return", hints, "no return type")

    def test_a_missing_library_names_its_path(self):
        with self.assertRaises(OSError) as caught:
            hidcard.load_library("/nonexistent/libhidcard.so.1")
        self.assertIn("/nonexistent/libhidcard.so.1", str(caught.exception))

    def test_presence_without_a_card(self):
        with Sim(cards="2"):
            self.assertEqual([hidcard.card_present(n, library=LIBRARY) for n in range(4)],
                             [False, False, True, False])


if __name__ == "__main__":
    unittest.main()
