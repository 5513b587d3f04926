"""Card.ask and decode_report of the Python binding, against the emulator."""

import unittest

import hidcard
from simfixture import LIBRARY, QuietCardTest


class ReportsTest(QuietCardTest):
    def next_of_type(self, type_):
        for e in self.card.events(2):
            if e.type == type_:
                return e
        self.fail(f"no report of type {type_} came")

    def test_each_answer_decoded_and_in_the_getters(self):
        card = self.card
        # Each: the answer, a raw report that changes the card behind the
        # library's back, what the answer decodes to, and the getters.
        cases = [
            (hidcard.REPORT_OUTPUT, [3, 0xFF, 0xA5, 3, 0x04, 0xD2, 0xFF, 0xFF],
             hidcard.Output(0xA5, 1234, 65535), card.get_output),
            (hidcard.REPORT_CONFIG1, [1, 0b1101, 0x1B, 0x39, 0x00, 25, 0x0F, 0xA0],
             hidcard.Config((1, 2, 3, 0, 3, 2, 1, 0), (1, 3), 25, 4000),
             lambda: hidcard.Config(tuple(card.get_digital_mode(i) for i in range(8)),
                                    (card.get_pwm_mode(0), card.get_pwm_mode(1)),
                                    card.get_min_report_interval(),
                                    card.get_max_report_interval())),
            (hidcard.REPORT_COUNTER_DEBOUNCE, [5, 0x23, 0, 0, 0x9C, 0x40, 0, 0],
             hidcard.Debounce((1, 1, 1, 40000, 1)),
             lambda: hidcard.Debounce(tuple(card.get_debounce_time(i) for i in range(5)))),
        ]
        for answer, change, decoded, getters in cases:
            with self.subTest(answer=answer):
                card.send_raw(bytes(change))
                self.assertNotEqual(tuple(getters()), tuple(decoded))
                card.ask(answer)
                e = self.next_of_type(answer)
                self.assertEqual(hidcard.decode_report(e, library=LIBRARY), decoded)
                self.assertEqual(hidcard.decode_report(e.report, library=LIBRARY), decoded)
                self.assertEqual(tuple(getters()), tuple(decoded))

    def test_status_decoded(self):
        self.sim.command("analog 0 1 777")
        self.sim.command("digital 0 3 1")
        self.sim.command("fault 0 no-status off")
        for _ in range(100):
            status = hidcard.decode_report(self.next_of_type(hidcard.REPORT_STATUS),
                                           library=LIBRARY)
            if status.analog_in[1] == 777:
                break
        self.assertEqual(status, hidcard.StatusBlock(1, 0b01000, (0, 777), (0, 0, 0, 0, 0)))

    def test_failures(self):
        with self.assertRaises(hidcard.HidcardError) as caught:
            self.card.ask(hidcard.REPORT_STATUS)
        self.assertEqual(str(caught.exception),
                         "Invalid query type 1 (expected HIDCARD_REPORT_CONFIG1, "
                         "HIDCARD_REPORT_OUTPUT or HIDCARD_REPORT_COUNTER_DEBOUNCE)")
        self.assertEqual(caught.exception.function, "hidcard_ask")
        with self.assertRaisesRegex(hidcard.HidcardError, "^Unknown report type 9$"):
            hidcard.decode_report(bytes([9] + [0] * 15), library=LIBRARY)
        with self.assertRaises(ValueError):
            hidcard.decode_report(b"\x01\x02", library=LIBRARY)
        self.card.close()
        with self.assertRaisesRegex(hidcard.HidcardError, "^K8055 card number 0 not open$"):
            self.card.ask(hidcard.REPORT_OUTPUT)


if __name__ == "__main__":
    unittest.main()
