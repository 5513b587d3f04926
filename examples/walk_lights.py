#!/usr/bin/env python3
"""walk_lights: open card 0, walk a light along its eight digital outputs and
print the inputs whenever they change.

    walk_lights.py [--library PATH] [STEPS]

STEPS is the number of steps of the light (one every 150 ms); without it, or
with 0, the light walks until Ctrl-C.  The outputs are switched off before
the program ends.
"""

import argparse
import itertools
import signal
import sys
import time

import hidcard

STEP = 0.150  # seconds


def describe(s):
    digital = " ".join(str((s.digital_in >> i) & 1) for i in range(5))
    counters = " ".join(map(str, s.counter))
    return f"inputs: digital {digital} | analog {s.analog_in[0]} {s.analog_in[1]} | counters {counters}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="path of libhidcard.so.1 (default: the installed one)")
    parser.add_argument("steps", nargs="?", type=int, default=0)
    args = parser.parse_args()

    stop = False

    def on_signal(signum, frame):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    try:
        with hidcard.Card(0, library=args.library) as card:
            print("walking a light along the outputs of card 0 (Ctrl-C stops)", flush=True)
            last = None
            steps = itertools.count() if args.steps == 0 else range(args.steps)
            for step in steps:
                if stop:
                    break
                card.set_digital_out_all(0xFF, 1 << (step % 8))
                until = time.monotonic() + STEP
                while not stop and time.monotonic() < until:
                    status = card.recv()
                    inputs = status[1:]  # everything but the type
                    if inputs != last:
                        print(describe(status), flush=True)
                        last = inputs
            card.set_digital_out_all(0xFF, 0)
    except hidcard.HidcardError as err:
        print(f"walk_lights: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
