"""Loading libhidcard and declaring its functions for ctypes.

Where the library comes from, in this order:

1. the path given to load() (Card(..., library=PATH)), and only it;
2. else the path in the environment variable HIDCARD_LIBRARY, and only it;
3. else, when this package lies in a hidcard source tree (python/hidcard),
   that tree's build directories build/ and build-release/, so the binding
   works from the build tree without any variable;
4. else the system's search for libhidcard.so.1 (LD_LIBRARY_PATH, the
   ld.so cache, /lib and /usr/lib), as for any installed library.

When nothing loads, the error names every place that was tried.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any, Optional

SONAME = "libhidcard.so.1"
ENV_LIBRARY = "HIDCARD_LIBRARY"
BUILD_DIRS = ("build", "build-release")


class StatusBlockStruct(ctypes.Structure):
    """The library's StatusBlock, 16 bytes, fields in host order."""

    _fields_ = [
        ("type", ctypes.c_uint8),
        ("digitalIn", ctypes.c_uint8),
        ("analogIn", ctypes.c_uint16 * 2),
        ("counter", ctypes.c_uint16 * 5),
    ]


class EventStruct(ctypes.Structure):
    """The library's HidcardEvent (since 1.1): one report with its arrival time."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("type", ctypes.c_uint8),
        ("reserved1", ctypes.c_uint8 * 3),
        ("timestampNs", ctypes.c_uint64),
        ("sequence", ctypes.c_uint64),
        ("lost", ctypes.c_uint32),
        ("reserved2", ctypes.c_uint32),
        ("report", ctypes.c_uint8 * 16),
        ("flags", ctypes.c_uint32),
        ("reconnects", ctypes.c_uint32),
    ]


class HotplugStruct(ctypes.Structure):
    """The library's HidcardHotplug (since 1.1): a card that arrived or left."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("card", ctypes.c_int32),
        ("kind", ctypes.c_uint32),
        ("lost", ctypes.c_uint32),
        ("timestampNs", ctypes.c_uint64),
    ]


class _OutputGroup(ctypes.Structure):
    _fields_ = [("digital", ctypes.c_uint8), ("reserved", ctypes.c_uint8), ("pwm", ctypes.c_uint16 * 2)]


class _ConfigGroup(ctypes.Structure):
    _fields_ = [
        ("digitalMode", ctypes.c_uint8 * 8),
        ("pwmMode", ctypes.c_uint8 * 2),
        ("minReportInterval", ctypes.c_uint16),
        ("maxReportInterval", ctypes.c_uint16),
    ]


class _DebounceGroup(ctypes.Structure):
    _fields_ = [("time", ctypes.c_uint16 * 5), ("reserved", ctypes.c_uint16)]


class ReportStruct(ctypes.Structure):
    """The library's HidcardReport (since 1.2): one input report decoded."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("type", ctypes.c_uint8),
        ("reserved1", ctypes.c_uint8 * 3),
        ("status", StatusBlockStruct),
        ("output", _OutputGroup),
        ("config", _ConfigGroup),
        ("debounce", _DebounceGroup),
    ]


# The result of a timed receive when no report came in time.
NO_REPORT = -2

# Flags and kinds of the hotplug and reconnect calls (hidcard.h).
EVENT_AFTER_GAP = 1
ARRIVED = 1
HOTPLUG_ENUMERATE = 1
RECONNECT = 1
RECONNECT_COUNTERS = 2

# The types of the input reports (HidcardEvent.type, since 1.2 in hidcard.h).
REPORT_STATUS = 1
REPORT_CONFIG1 = 2
REPORT_OUTPUT = 3
REPORT_COUNTER_DEBOUNCE = 4

_I = ctypes.c_int32
_PI = ctypes.POINTER(ctypes.c_int32)
_BUF = ctypes.c_void_p

# Every exported function but the two that return a text (hidcard_last_error,
# hidcard_version) returns a signed 32-bit integer; the table lists the
# argument types of each.  The functions of version nodes HIDCARD_1.1 and
# HIDCARD_1.2 are in OPTIONAL too: an older library lacks them.
PROTOTYPES = {
    "hidcard_init": (),
    "hidcard_exit": (),
    "hidcard_card_present": (_I,),
    "hidcard_send_raw": (_I, _BUF),
    "hidcard_recv": (_I, ctypes.POINTER(StatusBlockStruct)),
    "hidcard_recv_raw": (_I, _BUF),
    "hidcard_poll": (_I,),
    "hidcard_query_config1": (_I,),
    "hidcard_query_output": (_I,),
    "hidcard_query_counter_debounce": (_I,),
    "hidcard_open": (_I,),
    "hidcard_close": (_I,),
    "hidcard_set_digital_out": (_I, _I, _I),
    "hidcard_set_digital_out_all": (_I, _I, _I),
    "hidcard_set_pwm_out": (_I, _I, _I),
    "hidcard_set_output": (_I, _I, _I, _I, _I, _I),
    "hidcard_set_digital_mode": (_I, _I, _I),
    "hidcard_set_pwm_mode": (_I, _I, _I),
    "hidcard_set_min_report_interval": (_I, _I),
    "hidcard_set_max_report_interval": (_I, _I),
    "hidcard_set_counter": (_I, _I, _I),
    "hidcard_set_debounce_time": (_I, _I, _I),
    "hidcard_set_auto_flush": (_I, _I),
    "hidcard_flush": (_I,),
    "hidcard_reset": (_I,),
    "hidcard_get_digital_in": (_I, _I),
    "hidcard_get_digital_in_all": (_I,),
    "hidcard_get_analog_in": (_I, _I),
    "hidcard_get_counter": (_I, _I),
    "hidcard_get_digital_out": (_I, _I),
    "hidcard_get_digital_out_all": (_I,),
    "hidcard_get_pwm_out": (_I, _I),
    "hidcard_get_output": (_I, _PI, _PI, _PI),
    "hidcard_get_debounce_time": (_I, _I),
    "hidcard_get_digital_mode": (_I, _I),
    "hidcard_get_pwm_mode": (_I, _I),
    "hidcard_get_min_report_interval": (_I,),
    "hidcard_get_max_report_interval": (_I,),
    "hidcard_get_auto_flush": (_I,),
    "hidcard_recv_timeout": (_I, ctypes.POINTER(StatusBlockStruct), _I),
    "hidcard_recv_raw_timeout": (_I, _BUF, _I),
    "hidcard_recv_event": (_I, ctypes.POINTER(EventStruct), _I),
    "hidcard_event_fd": (_I,),
    "hidcard_hotplug_open": (_I,),
    "hidcard_hotplug_fd": (),
    "hidcard_hotplug_next": (ctypes.POINTER(HotplugStruct), _I),
    "hidcard_hotplug_close": (),
    "hidcard_wait_present": (_I, _I),
    "hidcard_set_reconnect": (_I, _I),
    "hidcard_card_away": (_I,),
    "hidcard_ask": (_I, _I),
    "hidcard_decode_report": (_BUF, ctypes.POINTER(ReportStruct)),
}

OPTIONAL = {"hidcard_recv_timeout", "hidcard_recv_raw_timeout", "hidcard_recv_event",
            "hidcard_event_fd", "hidcard_version", "hidcard_hotplug_open", "hidcard_hotplug_fd",
            "hidcard_hotplug_next", "hidcard_hotplug_close", "hidcard_wait_present",
            "hidcard_set_reconnect", "hidcard_card_away", "hidcard_ask",
            "hidcard_decode_report"}
TEXTS = ("hidcard_last_error", "hidcard_version")

_loaded: dict[str, ctypes.CDLL] = {}
_loaded_lock = threading.Lock()


def source_tree() -> Optional[str]:
    """The hidcard source tree this package lies in, or None when installed."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    markers = ("CMakeLists.txt", os.path.join("hidcard", "hidcard.h"))
    return root if all(os.path.isfile(os.path.join(root, m)) for m in markers) else None


def candidates(path: Optional[str] = None) -> list[tuple[str, str]]:
    """The libraries to try, in order, each as (file or name, how it was chosen)."""
    if path is not None:
        return [(path, "the path given")]
    from_env = os.environ.get(ENV_LIBRARY)
    if from_env:
        return [(from_env, f"{ENV_LIBRARY}")]
    tried = []
    root = source_tree()
    if root is not None:
        for build in BUILD_DIRS:
            tried.append((os.path.join(root, build, "lib", SONAME), "the source tree's build"))
    tried.append((SONAME, "the system's search: LD_LIBRARY_PATH, the ld.so cache, /lib, /usr/lib"))
    return tried


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Return the library at path (found as the module's text describes if None).

    Each library file is loaded and declared once per process.  Raises
    OSError naming every place tried when no library loads.
    """
    key = os.path.abspath(path) if path is not None else ""
    with _loaded_lock:
        lib = _loaded.get(key)
        if lib is None:
            lib = _declare(_open(candidates(path)))
            _loaded[key] = lib
        return lib


def _open(tried: list[tuple[str, str]]) -> ctypes.CDLL:
    failures = []
    for name, how in tried:
        # A file that is not there is said so plainly, and the next place tried.
        if os.sep in name and not os.path.exists(name):
            failures.append((name, how, "no such file"))
            continue
        try:
            return ctypes.CDLL(name)
        except OSError as err:
            failures.append((name, how, str(err)))
    where = "; ".join(f"{name} ({how}): {why}" for name, how, why in failures)
    what = where if len(failures) == 1 else f"{SONAME}; tried {where}"
    raise OSError(f"cannot load {what}. Install hidcard, set {ENV_LIBRARY} to the library's "
                  "path, or pass library=PATH") from None


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, args in PROTOTYPES.items():
        fn = _function(lib, name)
        if fn is not None:
            fn.argtypes = args
            fn.restype = ctypes.c_int32
    for name in TEXTS:
        fn = _function(lib, name)
        if fn is not None:
            fn.argtypes = ()
            fn.restype = ctypes.c_char_p
    return lib


def _function(lib: ctypes.CDLL, name: str) -> Optional[Any]:
    try:
        return getattr(lib, name)
    except AttributeError:
        if name in OPTIONAL:
            return None
        raise


def has(lib: ctypes.CDLL, name: str) -> bool:
    """True when the loaded library has the function (1.1 calls on a 1.0 library, say)."""
    return _function(lib, name) is not None
