#!/usr/bin/env python3
"""skip_reasons.py JUNIT_FILE: one line for every test, or case within a test,
that was skipped in a ctest run, with the reason the test gave:

    SKIPPED <test>: <reason>

It reads the JUnit file of 'ctest --output-junit', so the reasons show
without 'ctest -V'.  GoogleTest cases skipped with GTEST_SKIP() << "reason"
and Python unittest cases skipped with a reason are both found.
"""

import re
import sys
import xml.etree.ElementTree as ET

GTEST_SKIP = re.compile(r"^\S+:\d+: Skipped\n(.*?)\n\[  SKIPPED \]", re.M | re.S)
PY_SKIP = re.compile(r"^\s*\w+ \(([\w.]+)\)( \[[^\]\n]*\])? \.\.\. skipped '(.*)'$", re.M)


def reasons(junit):
    for case in ET.parse(junit).getroot().iter("testcase"):
        name, output = case.get("name"), case.findtext("system-out") or ""
        if case.find("skipped") is not None:
            found = GTEST_SKIP.search(output)
            yield name, found.group(1).strip() if found else "(the test gave no reason)"
        for where, subtest, why in PY_SKIP.findall(output):
            yield f"{name} {where}{subtest}", why


def main():
    for name, why in reasons(sys.argv[1]):
        print(f"SKIPPED {name}: {why}")


if __name__ == "__main__":
    main()
