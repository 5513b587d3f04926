"""hidcard-doctor against fabricated sysfs trees and emulated cards."""

import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

BIN_DIR = os.environ.get("HIDCARD_BIN_DIR", "")
SOURCE_DIR = os.environ.get("HIDCARD_SOURCE_DIR", "")
DOCTOR = os.path.join(BIN_DIR, "hidcard-doctor")
RULE = os.path.join(SOURCE_DIR, "packaging", "70-hidcard.rules")
NOBODY = 65534


def run(args, env=None, unprivileged=False, sim=None):
    """Run the doctor (under hidcardsim with options sim, when given); its
    exit status and its lines, split into keyword and text."""
    env = dict(os.environ if env is None else env)
    preexec = None
    if unprivileged:
        def preexec():
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
    prefix = [] if sim is None else [os.path.join(BIN_DIR, "hidcardsim")] + sim + ["--"]
    proc = subprocess.run(prefix + [DOCTOR] + args, env=env, capture_output=True, text=True,
                          timeout=60, preexec_fn=preexec)
    lines = [tuple(line.split(None, 1)) for line in proc.stdout.splitlines()]
    return proc.returncode, lines, proc.stderr


def without_sim(env=os.environ):
    return {k: v for k, v in env.items() if k != "HIDCARD_SIM_DIR"}


class Tree:
    """A fabricated sysfs tree with its /dev and udev rules directories."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="hidcard-doctor-")
        os.chmod(self.root, 0o755)  # the unprivileged runs read it too
        self.sys = os.path.join(self.root, "sys")
        self.dev = os.path.join(self.root, "dev")
        self.rules = os.path.join(self.root, "rules.d")
        for d in (self.sys, self.dev, self.rules):
            os.makedirs(d, mode=0o755)

    def hid(self, n, hid_id, name="", node_mode=0o660, gid=None):
        device = os.path.join(self.sys, "class", "hidraw", f"hidraw{n}", "device")
        os.makedirs(device)
        with open(os.path.join(device, "uevent"), "w") as f:
            f.write(f"DRIVER=hid-generic\nHID_ID={hid_id}\nHID_NAME={name}\n")
        node = os.path.join(self.dev, f"hidraw{n}")
        with open(node, "w"):
            pass
        os.chmod(node, node_mode)
        if gid is not None:
            os.chown(node, 0, gid)
        return node

    def install_rule(self):
        shutil.copy(RULE, self.rules)

    def args(self):
        return ["--sysfs", self.sys, "--dev", self.dev, "--rules-dir", self.rules]

    def close(self):
        shutil.rmtree(self.root)


def problems(lines):
    """Each PROBLEM text with the FIX that follows it."""
    found = []
    for i, (keyword, *text) in enumerate(lines):
        if keyword == "PROBLEM":
            fix = lines[i + 1] if i + 1 < len(lines) else ("",)
            found.append((text[0], fix[0] == "FIX" and fix[1]))
    return found


class FabricatedTreeTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)

    def test_devices_cards_and_access_in_order(self):
        t = self.tree
        t.hid(10, "0003:000010CF:000055F1", "Velleman USB K8055")
        t.hid(2, "0003:0000046D:0000C52B", "Logitech USB Receiver")
        t.hid(3, "0005:000010CF:000055F3", "not on USB")
        t.hid(4, "0003:000010CF:000055F0", "Velleman USB K8055")
        t.hid(9, "0003:000010CF:000055F1", "Velleman USB K8055")
        status, lines, _ = run(t.args(), env=without_sim())
        ok = [text for keyword, *text in lines if keyword == "OK" for text in text]
        devices = [line.split(":")[0] for line in ok if " vendor " in line]
        self.assertEqual(devices, ["hidraw2", "hidraw3", "hidraw4", "hidraw9", "hidraw10"])
        self.assertIn("hidraw2: bus 0003 vendor 046D product C52B \"Logitech USB Receiver\"", ok)
        self.assertIn(f"card 0 is hidraw4 ({t.dev}/hidraw4)", ok)
        self.assertIn(f"card 1 is hidraw9 ({t.dev}/hidraw9)", ok)
        self.assertFalse(any(line.startswith("card 3 ") for line in ok))
        found = problems(lines)
        self.assertEqual(len(found), 1)
        self.assertIn("card 1 is present twice (hidraw9 and hidraw10)", found[0][0])
        self.assertIn("jumpers", found[0][1])
        self.assertTrue(any(line.startswith(f"card 0: {t.dev}/hidraw4 opens") for line in ok))
        self.assertIn(("INFO", f"queries skipped: the library looks at /sys and /dev, not {t.sys} and {t.dev}"),
                      lines)
        self.assertEqual(status, 1)

    def test_missing_devices_and_nodes(self):
        t = self.tree
        # Without any card the doctor points at the emulator; with one, not.
        cases = [
            ("no hidraw class", lambda: None, "no HID device found in", "CONFIG_HIDRAW", True),
            ("no card", lambda: t.hid(0, "0003:0000046D:0000C52B"), "no K8055 card among", "lsusb",
             True),
            ("no node", lambda: os.remove(t.hid(1, "0003:000010CF:000055F2")), "hidraw1 does not exist",
             "udevadm trigger", False),
        ]
        for name, make, problem, fix, hint in cases:
            with self.subTest(name):
                make()
                status, lines, _ = run(t.args(), env=without_sim())
                found = problems(lines)
                self.assertEqual(status, 1)
                self.assertTrue(any(problem in p and fix in f for p, f in found), found)
                emulator = [text for keyword, *text in lines
                            if keyword == "INFO" and "hidcardsim -- PROGRAM" in text[0]]
                self.assertEqual(len(emulator), 1 if hint else 0, lines)

    def test_a_world_writable_node_is_a_problem(self):
        node = self.tree.hid(0, "0003:000010CF:000055F0", node_mode=0o666)
        os.chmod(node, 0o666)  # past the umask
        status, lines, _ = run(self.tree.args(), env=without_sim())
        self.assertEqual([p for p, _ in problems(lines)],
                         [f"card 0: {node} is world-writable: every user of this machine can drive the card"])
        self.assertEqual(status, 1)


@unittest.skipUnless(os.geteuid() == 0, "making nodes of other owners needs root")
class PermissionTest(unittest.TestCase):
    """Why an unprivileged user (nobody) cannot open the card's node."""

    def test_each_cause_has_its_own_fix(self):
        cases = [
            ("no rule", False, 0o600, 0, "the udev rule for the cards is missing"),
            ("rule not applied", True, 0o600, 0, "has not been applied to this node"),
        ]
        try:
            cases.append(("not in plugdev", True, 0o660, grp.getgrnam("plugdev").gr_gid,
                          f"sudo usermod -aG plugdev {pwd.getpwuid(NOBODY).pw_name}"))
        except KeyError:
            pass  # a system without the group (or the user) tests the other causes
        for name, rule, mode, gid, fix in cases:
            with self.subTest(name):
                tree = Tree()
                self.addCleanup(tree.close)
                if rule:
                    tree.install_rule()
                node = tree.hid(5, "0003:000010CF:000055F0", node_mode=mode, gid=gid)
                status, lines, err = run(tree.args(), env=without_sim(), unprivileged=True)
                self.assertEqual(err, "")
                found = problems(lines)
                self.assertEqual(len(found), 1, lines)
                self.assertTrue(found[0][0].startswith(f"card 0: cannot open {node}: Permission denied"))
                self.assertIn(fix, found[0][1])
                self.assertEqual(status, 1)


class EmulatedCardTest(unittest.TestCase):
    def test_cards_of_hidcardsim_answer(self):
        status, lines, err = run([], env=without_sim(), sim=["-c", "0,2"])
        ok = [text for keyword, *text in lines if keyword == "OK" for text in text]
        self.assertEqual(problems(lines), [])
        for card in (0, 2):
            for query in ("configuration", "output", "debounce"):
                self.assertTrue(any(line.startswith(f"card {card} answers the {query} query") for line in ok),
                                lines)
        self.assertEqual(status, 0, err)

    def test_a_library_that_cannot_be_loaded(self):
        status, lines, err = run(["--library", "/nonexistent/lib.so"], env=without_sim(), sim=[])
        found = problems(lines)
        self.assertEqual(len(found), 1, lines)
        self.assertTrue(found[0][0].startswith("the hidcard library cannot be used: cannot load /nonexistent/lib.so"))
        self.assertIn("--library", found[0][1])
        self.assertEqual(status, 1)

    def test_stale_and_silent_emulated_cards(self):
        directory = tempfile.mkdtemp(prefix="hidcard-doctor-sim-")
        self.addCleanup(shutil.rmtree, directory)
        # Card 0: a socket nobody listens on; card 1: a device that accepts
        # connections but never answers.
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        stale.bind(os.path.join(directory, "0003:10CF:55F0.0001"))
        stale.close()
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        silent.bind(os.path.join(directory, "0003:10CF:55F1.0002"))
        silent.listen(8)
        self.addCleanup(silent.close)
        env = dict(without_sim(), HIDCARD_SIM_DIR=directory)
        status, lines, _ = run([], env=env)
        found = problems(lines)
        self.assertEqual(len(found), 2, lines)
        self.assertIn("card 0: cannot connect to", found[0][0])
        self.assertIn("Connection refused", found[0][0])
        self.assertIn("hidcardsim", found[0][1])
        self.assertEqual(found[1][0], "card 1 does not open: Timeout waiting for answer of K8055 card number 1")
        self.assertIn("does not answer", found[1][1])
        self.assertEqual(status, 1)

    def test_a_directory_another_user_could_plant_cards_in(self):
        directory = tempfile.mkdtemp(prefix="hidcard-doctor-sim-")
        self.addCleanup(shutil.rmtree, directory)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        listener.bind(os.path.join(directory, "0003:10CF:55F0.0001"))
        listener.listen(8)
        self.addCleanup(listener.close)
        os.chmod(directory, 0o777)
        env = dict(without_sim(), HIDCARD_SIM_DIR=directory)
        status, lines, _ = run(["--no-query"], env=env)
        found = problems(lines)
        self.assertEqual(len(found), 1, lines)
        self.assertEqual(found[0][0], f"the library ignores the emulated cards in {directory}: its "
                         "group or other users may write to it (mode 0777), so another user could "
                         "have planted them")
        self.assertIn("mkdir -m 0700", found[0][1])
        self.assertEqual(status, 1)

    @unittest.skipUnless(os.geteuid() == 0, "serving as another user needs root")
    def test_a_card_served_by_another_user(self):
        directory = tempfile.mkdtemp(prefix="hidcard-doctor-sim-")
        self.addCleanup(shutil.rmtree, directory)
        os.chmod(directory, 0o711)
        path = os.path.join(directory, "0003:10CF:55F0.0001")
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:  # bound as root, then listening as nobody
            try:
                os.close(ready_r)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                s.bind(path)
                os.setresuid(NOBODY, NOBODY, NOBODY)
                s.listen(8)
                os.close(ready_w)  # listening: the doctor may connect
                signal.pause()  # until killed
            finally:
                os._exit(0)
        os.close(ready_w)
        os.read(ready_r, 1)
        os.close(ready_r)
        self.addCleanup(os.waitpid, pid, 0)
        self.addCleanup(os.kill, pid, 9)
        env = dict(without_sim(), HIDCARD_SIM_DIR=directory)
        status, lines, _ = run(["--no-query"], env=env)
        found = problems(lines)
        self.assertEqual(len(found), 1, lines)
        self.assertEqual(found[0][0], f"card 0: {path} is served by nobody (process {pid}), not by "
                         "you or root: the library refuses it")
        self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main()
