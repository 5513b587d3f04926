"""hidcard: drive K8055 USB input/output cards through libhidcard.

    import hidcard
    with hidcard.Card(0) as card:      # or hidcard.Card(0, library="path/libhidcard.so.1")
        card.set_digital_out(3, True)
        print(card.recv())

Card numbers are 0..3.  Every failing call raises HidcardError, whose text is
the library's own.  The library is found by the system's search unless its
path is given.
"""

from ._library import SONAME, load as load_library
from .card import (
    Card,
    HidcardError,
    Output,
    StatusBlock,
    card_present,
    exit,
    init,
    last_error,
)

__all__ = [
    "SONAME",
    "Card",
    "HidcardError",
    "Output",
    "StatusBlock",
    "card_present",
    "exit",
    "init",
    "last_error",
    "load_library",
]
