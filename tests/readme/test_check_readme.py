"""The README checker itself: every block the convention misses is an error,
and a transcript's expected lines match as documented."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_readme  # noqa: E402


def parse(text):
    with tempfile.NamedTemporaryFile("w", suffix=".md") as f:
        f.write(text)
        f.flush()
        return check_readme.parse(f.name)


class ConventionTest(unittest.TestCase):
    def test_marked_blocks_are_found_with_their_options(self):
        blocks = parse("Intro\n\n<!-- check: run sim=0,2 each -->\n```sh\necho hi\n```\n\n"
                       "- a list item:\n\n  <!-- check: syntax -- needs root -->\n  ```sh\n"
                       "  sudo true\n  ```\n")
        self.assertEqual([(b.line, b.kind, b.options, b.reason, b.text) for b in blocks], [
            (4, "run", {"sim": "0,2", "each": ""}, "", "echo hi\n"),
            (11, "syntax", {}, "needs root", "sudo true\n"),
        ])

    def test_what_the_convention_misses_is_an_error(self):
        cases = [
            ("unmarked", "Text\n\n```sh\nls\n```\n", "3: a code block without a check marker"),
            ("marker alone", "<!-- check: run -->\nText\n", "1: a check marker without a code block"),
            ("indented", "Text\n\n    ls -l\n", "3: an indented code block"),
            ("unknown kind", "<!-- check: maybe -->\n```sh\nls\n```\n", "unknown check kind"),
            ("no reason", "<!-- check: syntax -->\n```sh\nls\n```\n", "needs its reason"),
            ("unclosed", "<!-- check: run -->\n```sh\nls\n", "never closed"),
        ]
        for name, text, error in cases:
            with self.subTest(name):
                with self.assertRaises(check_readme.Failed) as caught:
                    parse(text)
                self.assertIn(error, str(caught.exception))

    def test_transcript_lines_match_exactly_or_through_dots(self):
        match = check_readme.matches
        self.assertTrue(match(["OK", "STAT 1"], ["OK", "STAT 1"]))
        self.assertFalse(match(["OK", "STAT 1"], ["OK"]))
        self.assertFalse(match(["OK"], ["OK", "STAT 1"]))
        self.assertTrue(match(["a", "b", "c", "d"], ["a", "...", "d"]))
        self.assertTrue(match(["a", "d"], ["a", "...", "d"]))
        self.assertFalse(match(["a", "b"], ["a", "...", "d"]))
