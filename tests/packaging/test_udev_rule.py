"""The udev rule: which HID devices it matches, and the access it grants."""

import fnmatch
import os
import re
import unittest

RULE = os.path.join(os.environ.get("HIDCARD_SOURCE_DIR", ""), "packaging", "70-hidcard.rules")


def rule_lines():
    with open(RULE) as f:
        return [line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")]


def keys(line):
    """KEY, operator and value of each KEY=="value" / KEY+="value" of a rule line."""
    return {(k, op): v for k, op, v in re.findall(r'([A-Z]+)\s*(==|\+=|=)\s*"([^"]*)"', line)}


class UdevRuleTest(unittest.TestCase):
    def test_matches_the_cards_hid_devices_only(self):
        (line,) = rule_lines()
        k = keys(line)
        self.assertEqual(k[("SUBSYSTEM", "==")], "hidraw")
        pattern = k[("KERNELS", "==")]
        # udev matches KERNELS with shell glob patterns, as fnmatch does.
        cases = [
            ("0003:10CF:55F0.0001", True),   # card 0, first instance
            ("0003:10CF:55F3.00A2", True),   # card 3, a later instance (real or uhid)
            ("0003:10CF:55F4.0001", False),  # no card number 4
            ("0003:10cf:55f0.0001", False),  # the kernel writes upper-case hex
            ("0005:10CF:55F0.0001", False),  # not on USB
            ("0003:046D:C52B.0001", False),  # someone else's device
        ]
        for name, matches in cases:
            with self.subTest(name):
                self.assertEqual(fnmatch.fnmatchcase(name, pattern), matches)

    def test_grants_the_seat_and_plugdev_and_nobody_else(self):
        (line,) = rule_lines()
        k = keys(line)
        self.assertEqual(k[("GROUP", "=")], "plugdev")
        mode = int(k[("MODE", "=")], 8)
        self.assertEqual(mode & 0o007, 0, "others must get no access")
        self.assertEqual(mode & 0o060, 0o060, "the group must read and write")
        self.assertEqual(k[("TAG", "+=")], "uaccess")
        # uaccess is applied by 73-seat-late.rules: the tag must be set before it.
        self.assertLess(os.path.basename(RULE), "73-seat-late.rules")


if __name__ == "__main__":
    unittest.main()
