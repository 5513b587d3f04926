#!/usr/bin/env python3
"""watch_cards_asyncio: watch every present card from one asyncio loop.

    watch_cards_asyncio.py [--library PATH]

Each card's descriptor (Card.fileno()) is given to loop.add_reader, so the
loop wakes only when a report waits; each change of a card's inputs is
printed with the time the library read it, as watch_cards prints it:

    card 1 at 5321.004211337 (#17): digital 0 1 0 0 0 | analog 512 0 | counters 0 0 3 0 0

Runs until Ctrl-C or SIGTERM (status 0), or until every card failed (1).
"""

import argparse
import asyncio
import signal
import sys

import hidcard


def describe(number, e, library):
    s = hidcard.decode_report(e, library=library)
    digital = " ".join(str((s.digital_in >> i) & 1) for i in range(5))
    analog = f"{s.analog_in[0]} {s.analog_in[1]}"
    counters = " ".join(str(c) for c in s.counter)
    seconds, ns = divmod(e.timestamp_ns, 1_000_000_000)
    return f"card {number} at {seconds}.{ns:09d} (#{e.sequence}): digital {digital} | analog {analog} | counters {counters}"


async def watch(library):
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, lambda: done.done() or done.set_result(0))

    cards = {}
    last = {}

    def on_ready(card):
        try:
            for e in card.events(0):  # everything queued now, without waiting
                if e.lost:
                    print(f"card {card.number}: {e.lost} reports lost", flush=True)
                if e.type == hidcard.REPORT_STATUS and last.get(card.number) != e.report[1:]:
                    last[card.number] = e.report[1:]
                    print(describe(card.number, e, library), flush=True)
        except hidcard.HidcardError as err:
            print(f"card {card.number}: {err}", file=sys.stderr, flush=True)
            loop.remove_reader(card.fileno())
            card.close()
            del cards[card.number]
            if not cards and not done.done():
                done.set_result(1)

    for number in range(4):
        try:
            if not hidcard.card_present(number, library=library):
                continue
            card = hidcard.Card(number, library=library)
        except hidcard.HidcardError as err:
            print(f"card {number}: {err}", file=sys.stderr)
            continue
        cards[number] = card
        loop.add_reader(card.fileno(), on_ready, card)
        print(f"watching card {number}", flush=True)
    if not cards:
        print("watch_cards_asyncio: no card to watch", file=sys.stderr)
        return 1
    try:
        return await done
    finally:
        for card in cards.values():
            loop.remove_reader(card.fileno())
            card.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="path of libhidcard.so.1 (default: the installed one)")
    args = parser.parse_args()
    return asyncio.run(watch(args.library))


if __name__ == "__main__":
    sys.exit(main())
