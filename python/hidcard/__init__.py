"""hidcard: drive K8055 USB input/output cards through libhidcard.

    import hidcard
    with hidcard.Card(0) as card:      # or hidcard.Card(0, library="path/libhidcard.so.1")
        card.set_digital_out(3, True)
        print(card.recv())

Card numbers are 0..3.  Every failing call raises HidcardError, whose text is
the library's own.  The library is the path given (library=PATH), else the
one named by the environment variable HIDCARD_LIBRARY, else, from a source
tree, the library of its build/ directory, else the system's search for
libhidcard.so.1; when none loads, the error names every place tried.
"""

__version__ = "1.2.0"

from ._library import ENV_LIBRARY, SONAME, load as load_library  # noqa: E402
from .card import (  # noqa: E402
    REPORT_CONFIG1,
    REPORT_COUNTER_DEBOUNCE,
    REPORT_OUTPUT,
    REPORT_STATUS,
    Card,
    Config,
    Debounce,
    Event,
    HidcardError,
    Hotplug,
    Notice,
    Output,
    StatusBlock,
    card_present,
    decode_report,
    exit,
    init,
    last_error,
    library_version,
    wait_present,
)

__all__ = [
    "ENV_LIBRARY",
    "REPORT_CONFIG1",
    "REPORT_COUNTER_DEBOUNCE",
    "REPORT_OUTPUT",
    "REPORT_STATUS",
    "SONAME",
    "Card",
    "Config",
    "Debounce",
    "Event",
    "HidcardError",
    "Hotplug",
    "Notice",
    "Output",
    "StatusBlock",
    "card_present",
    "decode_report",
    "exit",
    "init",
    "last_error",
    "library_version",
    "load_library",
    "wait_present",
]
