"""scripts/skip_reasons.py finds every skipped GoogleTest and unittest case of
a ctest JUnit file with its reason, and nothing else."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.environ["HIDCARD_SOURCE_DIR"], "scripts", "skip_reasons.py")

JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="3" failures="0" disabled="0" skipped="1">
  <testcase name="Discovery.AsRoot" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] Discovery.AsRoot
/src/tests/lib/discovery_test.cpp:118: Skipped
root lists every directory
[  SKIPPED ] Discovery.AsRoot (0 ms)
</system-out>
  </testcase>
  <testcase name="Discovery.Quiet" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[  SKIPPED ] Discovery.Quiet (0 ms)</system-out>
  </testcase>
  <testcase name="doctor" status="run">
    <system-out>test_a (test_doctor.T.test_a) ... ok
test_b (test_doctor.T.test_b) ... skipped 'making nodes of other owners needs root'
test_c (test_doctor.T.test_c) ...
  test_c (test_doctor.T.test_c) [no card] ... skipped 'no card here'
test_d (test_doctor.T.test_d) ... ok
</system-out>
  </testcase>
</testsuite>
"""


class SkipReasonsTest(unittest.TestCase):
    def test_every_skip_with_its_reason(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as junit:
            junit.write(JUNIT)
            junit.flush()
            out = subprocess.run([sys.executable, SCRIPT, junit.name], capture_output=True,
                                 text=True, check=True, timeout=30).stdout
        self.assertEqual(out.splitlines(), [
            "SKIPPED Discovery.AsRoot: root lists every directory",
            "SKIPPED Discovery.Quiet: (the test gave no reason)",
            "SKIPPED doctor test_doctor.T.test_b: making nodes of other owners needs root",
            "SKIPPED doctor test_doctor.T.test_c [no card]: no card here",
        ])
