"""Timeouts, events and the event descriptor of the Python binding."""

import selectors
import threading
import time
import unittest

import hidcard
from simfixture import LIBRARY, QuietCardTest, report, wait_for


class EventsTest(QuietCardTest):
    def test_timeouts_give_none_or_the_report(self):
        card = self.card
        for call in (card.recv, card.recv_raw, card.recv_event):
            with self.subTest(call.__name__):
                self.assertIsNone(call(0))
                start = time.monotonic()
                self.assertIsNone(call(0.05))
                self.assertGreaterEqual(time.monotonic() - start, 0.045)
        with self.assertRaises(ValueError):
            card.recv_event(-1)
        self.sim.command(report(0x09, 0x01))
        e = card.recv_event(5)
        self.assertEqual((e.type, e.report[:2], len(e.report), e.lost), (9, b"\x09\x01", 16, 0))
        self.assertLessEqual(e.timestamp_ns, time.monotonic_ns())
        self.assertEqual(hidcard.library_version(LIBRARY), "1.2.0")

    def test_iteration_and_the_descriptor(self):
        card = self.card
        sel = selectors.DefaultSelector()
        self.addCleanup(sel.close)
        sel.register(card, selectors.EVENT_READ)  # through fileno()
        self.assertEqual(sel.select(0), [])
        for n in range(3):
            self.sim.command(report(0x09, n))
        wait_for(lambda: sel.select(0), "the descriptor readable")
        taken = [card.recv_event(2) for _ in range(3)]
        self.assertEqual([e.report[1] for e in taken if e], [0, 1, 2])
        self.assertEqual(sel.select(0), [], "quiet once every event is taken")
        self.assertEqual(list(card.events(0)), [])

        # Iteration goes on until the card is closed from another thread.
        self.sim.command(report(0x09, 0x07))
        got = []

        def close_soon():
            wait_for(lambda: got, "the first event")
            card.close()

        closer = threading.Thread(target=close_soon)
        closer.start()
        with self.assertRaises(hidcard.HidcardError) as caught:
            for e in card:
                got.append(e)
        closer.join()
        self.assertEqual(caught.exception.message, "K8055 card number 0 not open")
        self.assertEqual([e.report[1] for e in got], [7])


if __name__ == "__main__":
    unittest.main()
