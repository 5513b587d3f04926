"""Cards of libhidcard as Python objects."""

from __future__ import annotations

import ctypes
import math
import operator
from collections.abc import Iterator
from types import TracebackType
from typing import NamedTuple, Optional, SupportsIndex

from . import _library


class StatusBlock(NamedTuple):
    """A decoded status report.

    type is 1 once a status report has arrived since open, else 0; digital_in
    holds inputs 0..4 in bits 0..4; analog_in the two analog values (0..1023);
    counter the five counters (0..65535).
    """

    type: int
    digital_in: int
    analog_in: tuple[int, int]
    counter: tuple[int, int, int, int, int]


class Event(NamedTuple):
    """One input report as the library read it (since library 1.1).

    type is the report type (report[0]); report the 16 bytes as the card
    sent them; timestamp_ns the CLOCK_MONOTONIC time (time.monotonic_ns())
    at which the library read it; sequence counts every input report read
    since open, from 1; lost is the number of reports the full queue dropped
    since the previous one taken.
    """

    type: int
    report: bytes
    timestamp_ns: int
    sequence: int
    lost: int
    after_gap: bool = False  # the first report after a reconnect (set_reconnect)
    reconnects: int = 0  # times the card came back since open


class Notice(NamedTuple):
    """A card that arrived or left (Hotplug.next).

    card is 0..3; arrived is False for a departure; timestamp_ns the
    CLOCK_MONOTONIC time at which the library saw the kernel's event; lost
    the number of notices the full queue dropped before this one.
    """

    card: int
    arrived: bool
    timestamp_ns: int
    lost: int


class Output(NamedTuple):
    """Current digital output levels (output n in bit n) and both PWM values."""

    digital: int
    pwm0: int
    pwm1: int


class Config(NamedTuple):
    """Modes and report intervals as a config answer gives them (since 1.2).

    digital_mode holds the mode (0..3) of digital outputs 0..7, pwm_mode that
    of PWM outputs 0 and 1; the intervals are in units of 100 us.
    """

    digital_mode: tuple[int, ...]  # 8 values
    pwm_mode: tuple[int, ...]  # 2 values
    min_report_interval: int
    max_report_interval: int


class Debounce(NamedTuple):
    """The debounce times of counters 0..4 as a debounce answer gives them (since 1.2)."""

    time: tuple[int, ...]  # 5 values


# The types of the input reports, Event.type (hidcard.h's HIDCARD_REPORT_*).
REPORT_STATUS = _library.REPORT_STATUS
REPORT_CONFIG1 = _library.REPORT_CONFIG1
REPORT_OUTPUT = _library.REPORT_OUTPUT
REPORT_COUNTER_DEBOUNCE = _library.REPORT_COUNTER_DEBOUNCE

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


class HidcardError(Exception):
    """A library call returned -1; the message is the library's own text."""

    def __init__(self, function: str, message: str) -> None:
        super().__init__(message)
        self.function = function
        self.message = message


def _arg(value: SupportsIndex) -> int:
    """An argument as the library's 32-bit integer; never cut silently."""
    value = operator.index(value)
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise OverflowError(f"{value} does not fit a 32-bit argument")
    return value


def _call(lib: ctypes.CDLL, name: str, *args: object) -> int:
    result: int = getattr(lib, name)(*args)
    if result < 0:
        # The text is kept per thread: read it on this thread, right away.
        raise HidcardError(name, lib.hidcard_last_error().decode(errors="replace"))
    return result


def _millis(timeout: float) -> int:
    """A timeout in seconds as the library's milliseconds, rounded up."""
    if timeout < 0:
        raise ValueError(f"a timeout is not negative: {timeout}")
    return min(math.ceil(timeout * 1000), _INT32_MAX)


def _status(block: _library.StatusBlockStruct) -> StatusBlock:
    analog = (block.analogIn[0], block.analogIn[1])
    counter = (block.counter[0], block.counter[1], block.counter[2], block.counter[3], block.counter[4])
    return StatusBlock(block.type, block.digitalIn, analog, counter)


def _needs(lib: ctypes.CDLL, name: str, version: str) -> None:
    if not _library.has(lib, name):
        raise HidcardError(name, f"{name} needs libhidcard {version} or later")


def decode_report(report: bytes | Event,
                  library: Optional[str] = None) -> StatusBlock | Output | Config | Debounce:
    """Decode an input report (16 bytes, or an Event) by its type.

    Returns a StatusBlock for a status report, an Output for an output
    answer, a Config for a config answer, a Debounce for a debounce answer;
    raises HidcardError ("Unknown report type N") for any other type and
    ValueError for a report that is not 16 bytes.  Needs no open card.
    """
    data = bytes(report.report if isinstance(report, Event) else report)
    if len(data) != 16:
        raise ValueError(f"an input report has 16 bytes, not {len(data)}")
    lib = _library.load(library)
    _needs(lib, "hidcard_decode_report", "1.2")
    r = _library.ReportStruct()
    r.size = ctypes.sizeof(r)
    _call(lib, "hidcard_decode_report", ctypes.create_string_buffer(data, 16), ctypes.byref(r))
    if r.type == REPORT_STATUS:
        return _status(r.status)
    if r.type == REPORT_OUTPUT:
        return Output(r.output.digital, r.output.pwm[0], r.output.pwm[1])
    if r.type == REPORT_CONFIG1:
        c = r.config
        return Config(tuple(c.digitalMode), tuple(c.pwmMode), c.minReportInterval, c.maxReportInterval)
    return Debounce(tuple(r.debounce.time))


def _ensure_init(lib: ctypes.CDLL) -> None:
    # The presence test is the one call that tells "not initialised" apart
    # without initialising; a concurrent init by another thread is harmless.
    if lib.hidcard_card_present(0) < 0 and lib.hidcard_init() < 0:
        if lib.hidcard_card_present(0) < 0:
            raise HidcardError("hidcard_init", lib.hidcard_last_error().decode(errors="replace"))


def init(library: Optional[str] = None) -> None:
    """Initialise the library (fails when it is initialised already)."""
    _call(_library.load(library), "hidcard_init")


def exit(library: Optional[str] = None) -> None:  # noqa: A001 - the library's own name for it
    """Close every open card and leave the library uninitialised."""
    _call(_library.load(library), "hidcard_exit")


def card_present(number: int, library: Optional[str] = None) -> bool:
    """True when card number is attached (initialises the library if needed)."""
    lib = _library.load(library)
    _ensure_init(lib)
    return _call(lib, "hidcard_card_present", _arg(number)) == 1


def library_version(library: Optional[str] = None) -> str:
    """The loaded library's version, for example "1.1.0" ("1.0.0" for a
    library that predates hidcard_version)."""
    lib = _library.load(library)
    if not _library.has(lib, "hidcard_version"):
        return "1.0.0"
    text: bytes = lib.hidcard_version()
    return text.decode()


def last_error(library: Optional[str] = None) -> str:
    """The calling thread's last failure text of the library."""
    text: bytes = _library.load(library).hidcard_last_error()
    return text.decode(errors="replace")


class Card:
    """One card, opened on creation; a context manager that closes it.

    library is the path of libhidcard.so.1 to use; None means the system's
    search.  Every method raises HidcardError with the library's text when
    the library call fails.
    """

    def __init__(self, number: int, library: Optional[str] = None) -> None:
        """Open card number (0..3) through the library at path library."""
        self.number = _arg(number)
        self._lib = _library.load(library)
        self._is_open = False
        self.open()

    def __enter__(self) -> Card:
        """The card itself, closed when the with block ends."""
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        """Close the card; exceptions of the block pass on."""
        self.close()

    def __repr__(self) -> str:
        state = "open" if self._is_open else "closed"
        return f"<hidcard.Card {self.number} {state}>"

    def _do(self, name: str, *args: SupportsIndex) -> int:
        return _call(self._lib, name, self.number, *map(_arg, args))

    # ---- lifecycle ----

    def open(self) -> None:
        """Open the card (again, after close) and read its settings back."""
        _ensure_init(self._lib)
        self._do("hidcard_open")
        self._is_open = True

    def close(self) -> None:
        """Close the card; closing a closed Card does nothing."""
        if self._is_open:
            self._is_open = False
            self._do("hidcard_close")

    @property
    def is_open(self) -> bool:
        """True between a successful open and close."""
        return self._is_open

    # ---- raw reports, receiving and queries ----

    def send_raw(self, report: bytes) -> None:
        """Send one 8-byte output report unchanged."""
        data = bytes(report)
        if len(data) != 8:
            raise ValueError(f"an output report has 8 bytes, not {len(data)}")
        _call(self._lib, "hidcard_send_raw", self.number, ctypes.create_string_buffer(data, 8))

    def recv(self, timeout: Optional[float] = None) -> Optional[StatusBlock]:
        """The next status report as a StatusBlock.

        Without timeout, waits up to the library's 10 s and raises
        HidcardError after; with timeout (seconds, 0: do not wait), returns
        None when no report came in time.
        """
        block = _library.StatusBlockStruct()
        if timeout is None:
            _call(self._lib, "hidcard_recv", self.number, ctypes.byref(block))
        elif not self._timed("hidcard_recv_timeout", ctypes.byref(block), timeout):
            return None
        return _status(block)

    def recv_raw(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """Take the oldest queued input report: 16 bytes as received.

        timeout as for recv: None waits up to 10 s, else None comes back
        when no report came in time.
        """
        buf = ctypes.create_string_buffer(16)
        if timeout is None:
            _call(self._lib, "hidcard_recv_raw", self.number, buf)
        elif not self._timed("hidcard_recv_raw_timeout", buf, timeout):
            return None
        return buf.raw

    def recv_event(self, timeout: float = 0) -> Optional[Event]:
        """Take the oldest queued report as an Event; None when none came
        within timeout seconds (0, the default: none is waiting now).

        Takes from the queue recv_raw takes from: use one or the other.
        """
        e = _library.EventStruct()
        e.size = ctypes.sizeof(e)
        if not self._timed("hidcard_recv_event", ctypes.byref(e), timeout):
            return None
        return Event(e.type, bytes(e.report), e.timestampNs, e.sequence, e.lost,
                     bool(e.flags & _library.EVENT_AFTER_GAP), e.reconnects)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Iterate over the card's events as they come.

        With timeout (seconds), the iteration ends once no event came for
        that long; events(0) takes what is queued now (for a callback of an
        event loop woken by fileno()).  Without, it goes on while the card
        is open (a closed or failed card raises HidcardError).
        """
        while True:
            e = self.recv_event(1.0 if timeout is None else timeout)
            if e is not None:
                yield e
            elif timeout is not None:
                return

    def __iter__(self) -> Iterator[Event]:
        """The card's events as they come: iter(card) is card.events()."""
        return self.events()

    def fileno(self) -> int:
        """The descriptor for select, poll, selectors or asyncio's add_reader.

        It is readable exactly while an event waits for recv_event or
        recv_raw, and stays readable once the card failed or is being
        closed (the next call then raises).  The library owns it: do not
        read or close it; it is valid until close().
        """
        return self._do("hidcard_event_fd")

    def _timed(self, name: str, buf: object, timeout: float) -> bool:
        _needs(self._lib, name, "1.1")
        result = getattr(self._lib, name)(self.number, buf, _millis(timeout))
        if result == _library.NO_REPORT:
            return False
        if result < 0:
            raise HidcardError(name, self._lib.hidcard_last_error().decode(errors="replace"))
        return True

    def set_reconnect(self, on: bool = True, counters: bool = False) -> None:
        """Let the card come back after it went away (see hidcard_set_reconnect).

        While it is away, queries and getters raise "K8055 card number N
        away", receives wait within their timeouts, setters keep staging;
        once a card of the same number is back, what was set is re-applied
        (counters loaded with their last values when counters is True) and
        the next event has after_gap set.
        """
        flags = (_library.RECONNECT | (_library.RECONNECT_COUNTERS if counters else 0)) if on else 0
        self._do("hidcard_set_reconnect", flags)

    def away(self) -> bool:
        """True while the card (with reconnect on) is away."""
        return self._do("hidcard_card_away") == 1

    def poll(self) -> bool:
        """True when a status report is waiting for recv; never waits."""
        return self._do("hidcard_poll") == 1

    def query_config1(self) -> None:
        """Ask the card for its modes and report intervals and wait for the answer."""
        self._do("hidcard_query_config1")

    def query_output(self) -> None:
        """Ask the card for its digital levels and PWM values and wait for the answer."""
        self._do("hidcard_query_output")

    def query_counter_debounce(self) -> None:
        """Ask the card for its debounce times and wait for the answer."""
        self._do("hidcard_query_counter_debounce")

    def ask(self, answer: int) -> None:
        """Ask the card for its settings without waiting for the answer.

        answer is the type of the answer asked for: REPORT_CONFIG1 (modes
        and report intervals), REPORT_OUTPUT (digital levels and PWM values)
        or REPORT_COUNTER_DEBOUNCE (debounce times).  The answer comes as an
        event of that type (recv_event, fileno()), decode_report reads it,
        and the getters show its values once it can be taken.
        """
        _needs(self._lib, "hidcard_ask", "1.2")
        self._do("hidcard_ask", answer)

    # ---- staging and flushing (each flushes at once while auto-flush is on) ----

    def set_digital_out(self, port: int, value: bool) -> None:
        """Stage digital output port (0..7) on or off."""
        self._do("hidcard_set_digital_out", port, 1 if value else 0)

    def set_digital_out_all(self, mask: int, values: int) -> None:
        """Stage the levels (bits of values) of the digital outputs whose bit is set in mask."""
        self._do("hidcard_set_digital_out_all", mask, values)

    def set_pwm_out(self, port: int, value: int) -> None:
        """Stage the value (low 16 bits) of PWM output port (0..1)."""
        self._do("hidcard_set_pwm_out", port, value)

    def set_output(self, digital_mask: int, digital_values: int, pwm_flags: int, pwm0: int,
                   pwm1: int) -> None:
        """Stage digital levels under a mask and PWM values under flags (bit 0: PWM 0, bit 1: PWM 1)."""
        self._do("hidcard_set_output", digital_mask, digital_values, pwm_flags, pwm0, pwm1)

    def set_digital_mode(self, port: int, mode: int) -> None:
        """Stage the mode (0..3) of digital output port (0..7)."""
        self._do("hidcard_set_digital_mode", port, mode)

    def set_pwm_mode(self, port: int, mode: int) -> None:
        """Stage the mode (0..3) of PWM output port (0..1)."""
        self._do("hidcard_set_pwm_mode", port, mode)

    def set_min_report_interval(self, interval: int) -> None:
        """Stage the minimum report interval, 10..50000 units of 100 us."""
        self._do("hidcard_set_min_report_interval", interval)

    def set_max_report_interval(self, interval: int) -> None:
        """Stage the maximum report interval, 10..50000 units of 100 us."""
        self._do("hidcard_set_max_report_interval", interval)

    def set_counter(self, counter: int, value: int) -> None:
        """Stage a value (low 16 bits) to load into counter (0..4)."""
        self._do("hidcard_set_counter", counter, value)

    def set_debounce_time(self, counter: int, value: int) -> None:
        """Stage the debounce time (low 16 bits) of counter (0..4)."""
        self._do("hidcard_set_debounce_time", counter, value)

    def set_auto_flush(self, flag: bool) -> bool:
        """Turn auto-flush on or off (flushing now); return the previous setting."""
        return self._do("hidcard_set_auto_flush", 1 if flag else 0) != 0

    def flush(self) -> None:
        """Send everything staged: configuration, counters, then the output report."""
        self._do("hidcard_flush")

    def reset(self) -> None:
        """Bring the card back to its defaults: outputs off, modes 0, intervals 10/100, counters 0."""
        self._do("hidcard_reset")

    # ---- cached state, no traffic to the card ----

    def get_digital_in(self, port: int) -> int:
        """Digital input port (0..4) of the last status report: 0 or 1."""
        return self._do("hidcard_get_digital_in", port)

    def get_digital_in_all(self) -> int:
        """All digital inputs of the last status report, input n in bit n."""
        return self._do("hidcard_get_digital_in_all")

    def get_analog_in(self, port: int) -> int:
        """Analog input port (0..1) of the last status report (0..1023)."""
        return self._do("hidcard_get_analog_in", port)

    def get_counter(self, counter: int) -> int:
        """Counter (0..4) of the last status report (0..65535)."""
        return self._do("hidcard_get_counter", counter)

    def get_digital_out(self, port: int) -> int:
        """Current level of digital output port (0..7): 0 or 1."""
        return self._do("hidcard_get_digital_out", port)

    def get_digital_out_all(self) -> int:
        """Current levels of all digital outputs, output n in bit n."""
        return self._do("hidcard_get_digital_out_all")

    def get_pwm_out(self, port: int) -> int:
        """Current value of PWM output port (0..1)."""
        return self._do("hidcard_get_pwm_out", port)

    def get_output(self) -> Output:
        """Current digital levels and both PWM values, as an Output."""
        values = [ctypes.c_int32() for _ in range(3)]
        _call(self._lib, "hidcard_get_output", self.number, *map(ctypes.byref, values))
        return Output(*(v.value for v in values))

    def get_debounce_time(self, counter: int) -> int:
        """Current debounce time of counter (0..4)."""
        return self._do("hidcard_get_debounce_time", counter)

    def get_digital_mode(self, port: int) -> int:
        """Current mode (0..3) of digital output port (0..7)."""
        return self._do("hidcard_get_digital_mode", port)

    def get_pwm_mode(self, port: int) -> int:
        """Current mode (0..3) of PWM output port (0..1)."""
        return self._do("hidcard_get_pwm_mode", port)

    def get_min_report_interval(self) -> int:
        """Current minimum report interval, in units of 100 us."""
        return self._do("hidcard_get_min_report_interval")

    def get_max_report_interval(self) -> int:
        """Current maximum report interval, in units of 100 us."""
        return self._do("hidcard_get_max_report_interval")

    def get_auto_flush(self) -> bool:
        """True while auto-flush is on (every setter is sent at once)."""
        return self._do("hidcard_get_auto_flush") != 0


def wait_present(number: int, timeout: float, library: Optional[str] = None) -> bool:
    """Wait up to timeout seconds until card number is present and can be
    opened; False when it was not in time.  Watches without polling."""
    lib = _library.load(library)
    _ensure_init(lib)
    return _call(lib, "hidcard_wait_present", _arg(number), _millis(timeout)) == 1


class Hotplug:
    """The process's hotplug notices (one set at a time), as a context manager.

        with hidcard.Hotplug(enumerate=True) as notices:
            for notice in notices.notices(timeout=5):
                print(notice.card, "arrived" if notice.arrived else "left")

    With enumerate, the first notices are an arrival for every card present
    now.  fileno() is readable while a notice waits (for selectors and
    asyncio's add_reader).
    """

    def __init__(self, enumerate: bool = False, library: Optional[str] = None) -> None:  # noqa: A002
        self._lib = _library.load(library)
        _call(self._lib, "hidcard_hotplug_open", _library.HOTPLUG_ENUMERATE if enumerate else 0)
        self._open = True

    def __enter__(self) -> Hotplug:
        """The notices themselves, ended when the with block ends."""
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        """End the notices; exceptions of the block pass on."""
        self.close()

    def close(self) -> None:
        """End the notices (queued ones are dropped)."""
        if self._open:
            self._open = False
            self._lib.hidcard_hotplug_close()

    def fileno(self) -> int:
        """Readable while a notice waits; owned by the library."""
        return _call(self._lib, "hidcard_hotplug_fd")

    def next(self, timeout: float = 0) -> Optional[Notice]:
        """The oldest notice, or None when none came within timeout seconds."""
        n = _library.HotplugStruct()
        n.size = ctypes.sizeof(n)
        result = self._lib.hidcard_hotplug_next(ctypes.byref(n), _millis(timeout))
        if result == _library.NO_REPORT:
            return None
        if result < 0:
            raise HidcardError("hidcard_hotplug_next",
                               self._lib.hidcard_last_error().decode(errors="replace"))
        return Notice(n.card, n.kind == _library.ARRIVED, n.timestampNs, n.lost)

    def notices(self, timeout: Optional[float] = None) -> Iterator[Notice]:
        """The notices as they come; with timeout, until none came for that long."""
        while True:
            notice = self.next(10 if timeout is None else timeout)
            if notice is not None:
                yield notice
            elif timeout is not None:
                return
