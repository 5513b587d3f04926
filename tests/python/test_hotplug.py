"""Hotplug notices, waiting for a card and reconnect in the Python binding."""

import selectors
import unittest

import hidcard
from simfixture import LIBRARY, Sim, wait_for


class HotplugTest(unittest.TestCase):
    def setUp(self):
        self.sim = Sim(cards="0")
        self.addCleanup(self.sim.close)

    def test_notices_and_waiting(self):
        with hidcard.Hotplug(enumerate=True, library=LIBRARY) as notices:
            first = notices.next(5)
            self.assertEqual((first.card, first.arrived, first.lost), (0, True, 0))
            self.assertIsNone(notices.next(0))
            with self.assertRaises(hidcard.HidcardError) as err:
                hidcard.Hotplug(library=LIBRARY)
            self.assertEqual(err.exception.message, "Hotplug notices already open")
            sel = selectors.DefaultSelector()
            self.addCleanup(sel.close)
            sel.register(notices, selectors.EVENT_READ)
            self.sim.command("unplug 0")
            wait_for(lambda: sel.select(0), "the descriptor readable")
            self.assertEqual([(n.card, n.arrived) for n in notices.notices(timeout=0.2)],
                             [(0, False)])
            self.assertFalse(hidcard.wait_present(0, 0.02, library=LIBRARY))
            self.sim.command("plug 0")
            self.assertTrue(hidcard.wait_present(0, 5, library=LIBRARY))
            self.assertEqual(notices.next(5)[:2], (0, True))
        # Closed with the block: another set may start.
        hidcard.Hotplug(library=LIBRARY).close()

    def test_reconnect_reapplies_the_outputs(self):
        with hidcard.Card(0, library=LIBRARY) as card:
            card.set_reconnect(True)
            card.set_digital_out_all(0xFF, 0x5A)
            self.sim.command("unplug 0")
            wait_for(card.away, "the card away")
            with self.assertRaises(hidcard.HidcardError) as err:
                card.query_output()
            self.assertEqual(err.exception.message, "K8055 card number 0 away")
            card.set_pwm_out(1, 300)  # kept while away
            self.sim.command("plug 0")
            gap = next(e for e in card.events(5) if e.after_gap)
            self.assertEqual(gap.reconnects, 1)
            wait_for(lambda: not card.away(), "the card back")
            card.query_output()
            self.assertEqual((card.get_digital_out_all(), card.get_pwm_out(1)), (0x5A, 300))


if __name__ == "__main__":
    unittest.main()
