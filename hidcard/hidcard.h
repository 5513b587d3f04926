/*
 * hidcard: drive up to four K8055 USB input/output cards (cards 0..3).
 *
 * This header is the reference of the library: each function below says
 * what it does, the range of each argument, its result, every failure with
 * its exact text, how long it may wait and which thread may call it.
 *
 * Results: every function but hidcard_last_error and hidcard_version
 * returns a signed 32-bit integer; -1 means failure, and
 * hidcard_last_error() then returns the reason.  The timed receives (since
 * 1.1) return HIDCARD_NO_REPORT (-2) when nothing came in time, which is no
 * failure of the card (hidcard_last_error() says so too), and so does
 * hidcard_hotplug_next when no notice came.  Values handed
 * out on success are never negative (except an auto-flush flag stored as a
 * negative number).  In the texts below, %d stands for the number the
 * caller passed and %s for the system's text of the failed system call.
 *
 * The card check: every per-card call but hidcard_card_present and
 * hidcard_open first initialises the library if it is not, then fails with
 *  - "Invalid K8055 card number %d" for a card outside 0..3 (negative
 *    numbers included);
 *  - "K8055 card number %d not open" when the card is not open, is still
 *    being opened by another thread, or was closed while the call waited;
 *  - the card's failure text when a read or send on it failed before (the
 *    card was unplugged, say), for example "ReadFile() failed for card %d -
 *    Input/output error", "Short read from card %d - expected %d but got
 *    %d" or "WriteFile() failed for card %d - %s"; every call on the card
 *    fails so until hidcard_close closes it.
 *
 * Thread rules:
 *  - Any thread may call any function.  The last-error text is kept per
 *    thread: read it on the thread whose call failed.
 *  - A call that waits on a card may read the card's device itself on the
 *    caller's thread while nobody else does (the card's reader thread
 *    stands aside meanwhile), within the call's own bound; the getters and
 *    the calls with timeout 0 may read what the device holds queued, never
 *    waiting.  Signals that interrupt these reads are retried.
 *  - Setters, flush and reset of one card belong to one thread at a time.
 *  - Getters, hidcard_poll, the receives and the queries may run on other
 *    threads meanwhile, and several threads may wait on one card at once.
 *  - Open and close a card from one thread at a time.  Until hidcard_open
 *    returns, calls on that card from other threads fail "not open".
 *    Closing a card (or hidcard_exit) while other threads are inside calls
 *    on it is safe: those calls complete or fail with
 *    "K8055 card number N not open".
 *  - No call waits for ever: queries give up after 1 s, receives after
 *    10 s.  A send gives up after about 1 s on the sim bus; on a real card
 *    (hidraw) the kernel bounds the write by its USB timeout, 5 s.  Close
 *    wakes every waiter at once, then waits for the calls in progress on
 *    the card, so a send in progress may hold it up to that send's bound.
 *  - After fork(), the child's cards are its parent's, never its own: in the
 *    child every card counts as not open (calls fail "not open"), and
 *    hidcard_close and hidcard_exit only release the child's copies of the
 *    cards' descriptors (they return 0; the parent's cards go on as before).
 *    hidcard_open in the child opens the card anew, for the child.  No call
 *    in a child waits for a thread or a lock of its parent's, whatever other
 *    threads were doing at the fork.
 *  - Once loaded, the library stays loaded: dlclose leaves it mapped, and an
 *    open card stays open (a later dlopen finds it so) until it is closed.
 *  - Every descriptor the library opens is close-on-exec, and its threads
 *    block all signals.
 */
#ifndef HIDCARD_HIDCARD_H
#define HIDCARD_HIDCARD_H

#include <stdint.h>

/* The version of this header; hidcard_version() gives the library's. */
#define HIDCARD_VERSION_MAJOR 1
#define HIDCARD_VERSION_MINOR 2
#define HIDCARD_VERSION_PATCH 0

#if defined(__GNUC__)
#define HIDCARD_API __attribute__((visibility("default")))
#else
#define HIDCARD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The decoded status report of a card: 16 bytes, 16-bit fields in host order. */
typedef struct StatusBlock {
    uint8_t type;         /* 1 once a status report has arrived since open, else 0 */
    uint8_t digitalIn;    /* digital inputs 0..4 in bits 0..4 */
    uint16_t analogIn[2]; /* analog inputs 0 and 1 as received (10 significant bits) */
    uint16_t counter[5];  /* counters 0..4 */
} StatusBlock;

/* ---- library frame ---- */

/*
 * hidcard_init: initialises the library.
 *
 * Returns 0.  Fails with "hidcard already initialized".  Any per-card call
 * made before it initialises the library as well.  Any thread; waits only
 * for an hidcard_exit in progress on another thread.
 */
HIDCARD_API int32_t hidcard_init(void);

/*
 * hidcard_last_error: the calling thread's last failure text.
 *
 * Returns the text of the calling thread's last failed call, empty before
 * any failure; a success leaves it as it was.  The library owns the text; it
 * stays valid, and changes only with the thread's next failure, for the
 * thread's lifetime.  Any thread; never fails, never waits.
 */
HIDCARD_API const char *hidcard_last_error(void);

/* ---- presence and raw output ---- */

/*
 * hidcard_card_present: tells whether a card is attached (open or not).
 *
 * card: 0..3.  Other numbers are looked up as USB product 0x55F0 + card
 * and name no card in practice.
 *
 * Returns 1 when the card is attached, 0 when not, -1 with "hidcard not
 * initialized" before hidcard_init.  A device search that failed gives 0 and
 * leaves its text, for example "Cannot list HID devices in %s - %s".  Reads
 * the device list (sysfs, or the emulated cards' directory); any thread;
 * never waits for a card.
 */
HIDCARD_API int32_t hidcard_card_present(int32_t card);

/*
 * hidcard_send_raw: sends one output report unchanged.
 *
 * card: 0..3, open.  report: the 8 report bytes (not NULL); report id 0 is
 * prepended.
 *
 * Returns 0.  Fails with the card check's texts, with "Invalid report
 * pointer NULL for card %d" for a NULL report, or, when the send fails,
 * with "WriteFile() failed for card %d - %s" or "Short write to card %d -
 * expected %d but got %d", and the card is failed from then on.  A send
 * that cannot go out gives up after about one second on an emulated card
 * (ETIMEDOUT's text); on a real card the kernel bounds it by its USB
 * timeout, 5 s.  It never raises SIGPIPE.  Any thread.
 */
HIDCARD_API int32_t hidcard_send_raw(int32_t card, const uint8_t report[8]);

/* ---- receiving and card queries ---- */

/*
 * hidcard_recv: waits for the next status report.
 *
 * card: 0..3, open.  status: receives the report (may be NULL).
 *
 * Returns 0 once a status report has arrived that no hidcard_recv has
 * handed out yet (at once when one is waiting; see hidcard_poll), or once a
 * report of no known type arrived (then *status keeps the last status).
 * Fails with the card check's texts ("K8055 card number %d not open" when
 * the card is closed while the call waits, the card's failure text when it
 * fails meanwhile), or with "Timeout waiting for report of K8055 card number
 * %d" after 10 seconds without one; the card stays usable after a timeout.
 * Any thread; several threads may wait at once.
 */
HIDCARD_API int32_t hidcard_recv(int32_t card, StatusBlock *status);

/*
 * hidcard_recv_raw: takes the oldest unread input report of any type.
 *
 * card: 0..3, open.  report: receives the 16 report bytes as the card sent
 * them (may be NULL).  The library keeps the latest 32 reports; an older
 * one unread is lost.
 *
 * Returns 0, at once when a report is queued, else when the next one
 * arrives.  Fails as hidcard_recv does, with the same 10-second timeout.
 * Several threads may wait at once: each takes a report of its own.
 */
HIDCARD_API int32_t hidcard_recv_raw(int32_t card, uint8_t report[16]);

/*
 * hidcard_poll: tells whether a status report waits for hidcard_recv.
 *
 * card: 0..3, open.
 *
 * Returns 1 when a status report has arrived that hidcard_recv has not
 * handed out yet, else 0.  Fails with the card check's texts.  Any thread;
 * never waits.
 */
HIDCARD_API int32_t hidcard_poll(int32_t card);

/*
 * hidcard_query_config1: asks the card for its modes and report intervals.
 * hidcard_query_output: asks the card for its digital levels and PWM values.
 * hidcard_query_counter_debounce: asks the card for its debounce times.
 *
 * card: 0..3, open.
 *
 * Each sends its query and waits for the answer, which replaces the
 * library's current values of what it names (the getters then return
 * them): 0.  Only the answer ends the wait, no report of another type.
 * Fails with the
 * card check's texts, with the send's texts (see hidcard_send_raw; the card
 * is then failed), or with "Timeout waiting for answer of K8055 card number
 * %d" after one second without the answer (the card stays usable).  Any
 * thread; several threads may wait at once.
 */
HIDCARD_API int32_t hidcard_query_config1(int32_t card);
HIDCARD_API int32_t hidcard_query_output(int32_t card);
HIDCARD_API int32_t hidcard_query_counter_debounce(int32_t card);

/* ---- lifecycle ---- */

/*
 * hidcard_open: opens a card and reads its settings back.
 *
 * card: 0..3, closed.
 *
 * Opens the card's device, starts its reader thread and reads the card's
 * modes, report intervals, outputs and debounce times back with the three
 * queries: 0.  Auto-flush is on afterwards; the status is empty (type 0)
 * until the first status report.  Fails with "hidcard not initialized",
 * "Invalid K8055 card number %d", "K8055 card number %d already open",
 * "K8055 card number %d not present", "Cannot open K8055 card number %d -
 * %s" (for example "Permission denied"), "Failed to create cardWait: %s",
 * "Failed to create cardEvent: %s" (since 1.1: the event descriptor),
 * "Failed to create cardThread: %s", or the text of the query that failed
 * (for example "Timeout waiting for answer of K8055 card number %d");
 * a failed open leaves the card closed.  May wait about one second to
 * connect to an emulated card and up to one second for each answer.  In a
 * child made by fork() it opens the card anew, for the child.
 * Open and close a card from one thread at a time; until open returns,
 * calls on the card from other threads fail "not open".
 */
HIDCARD_API int32_t hidcard_open(int32_t card);

/*
 * hidcard_close: closes a card, also a failed one.
 *
 * card: 0..3, open.
 *
 * Wakes every call waiting on the card (they fail with "K8055 card number
 * %d not open"), waits for the calls in progress to leave, stops the reader
 * and closes the device: 0, at once even when the card is silent or gone
 * (a send in progress on another thread may hold it up to that send's
 * bound, see hidcard_send_raw).  Fails with "Invalid K8055 card number %d",
 * "K8055 card number %d not open", "Cannot close K8055 card number %d - %s"
 * or "pthread_join() failed: %s"; the card is closed in every case but the
 * first two.  In a child made by fork() it only releases the child's
 * copies of the card's descriptors and returns 0.  Any thread, also while
 * other threads are inside calls on the card (open and close one at a
 * time).
 */
HIDCARD_API int32_t hidcard_close(int32_t card);

/*
 * hidcard_exit: closes every open card and leaves the library uninitialised.
 *
 * Returns 0 (also when the library was not initialised), or -1 when a close
 * failed, with that close's text; every card is closed either way.  Waits
 * as hidcard_close does, for each open card.  Any thread, also while others
 * are inside calls.
 */
HIDCARD_API int32_t hidcard_exit(void);

/* ---- staging and flushing ---- */

/*
 * The setters stage a change; while auto-flush is on (as after open) each
 * ends with hidcard_flush and returns its result.  Each takes card 0..3,
 * open, and fails with the card check's texts; a range error stages nothing.
 * Value arguments keep the bits that fit their field (2 for a mode, 8 for
 * digital levels and masks, 16 for PWM values, counters and debounce times).
 * Without auto-flush a setter never waits; with it, it waits as
 * hidcard_flush does.  The setters, hidcard_set_auto_flush, hidcard_flush
 * and hidcard_reset of one card belong to one thread at a time.
 */

/*
 * hidcard_set_digital_out: digital output port on (value nonzero) or off.
 * port: 0..7, else "Invalid digital output port number %d".
 */
HIDCARD_API int32_t hidcard_set_digital_out(int32_t card, int32_t port, int32_t value);

/*
 * hidcard_set_digital_out_all: the digital outputs whose bit is set in mask
 * take their bit of values (output n in bit n).
 */
HIDCARD_API int32_t hidcard_set_digital_out_all(int32_t card, int32_t mask, int32_t values);

/*
 * hidcard_set_pwm_out: PWM output port takes value (low 16 bits).
 * port: 0..1, else "Invalid pwm output port number %d".
 */
HIDCARD_API int32_t hidcard_set_pwm_out(int32_t card, int32_t port, int32_t value);

/*
 * hidcard_set_output: digital levels under a mask and PWM values under
 * flags, sent in one output report.
 * digitalMask, digitalValues: as hidcard_set_digital_out_all.  pwmFlags:
 * bit 0 stages pwm0 on PWM output 0, bit 1 stages pwm1 on PWM output 1.
 */
HIDCARD_API int32_t hidcard_set_output(int32_t card, int32_t digitalMask, int32_t digitalValues,
                                       int32_t pwmFlags, int32_t pwm0, int32_t pwm1);

/*
 * hidcard_set_digital_mode: the mode (0..3) of digital output port.
 * port: 0..7, else "Invalid digital output port number %d".
 */
HIDCARD_API int32_t hidcard_set_digital_mode(int32_t card, int32_t port, int32_t mode);

/*
 * hidcard_set_pwm_mode: the mode (0..3) of PWM output port.
 * port: 0..1, else "Invalid pwm output port number %d".
 */
HIDCARD_API int32_t hidcard_set_pwm_mode(int32_t card, int32_t port, int32_t mode);

/*
 * hidcard_set_min_report_interval: the shortest time between two status
 * reports of the card.
 * interval: 10..50000 units of 100 us, else "Invalid minimum report
 * interval %d".
 */
HIDCARD_API int32_t hidcard_set_min_report_interval(int32_t card, int32_t interval);

/*
 * hidcard_set_max_report_interval: the longest time between two status
 * reports of the card.
 * interval: 10..50000 units of 100 us, else "Invalid maximum report
 * interval %d".
 */
HIDCARD_API int32_t hidcard_set_max_report_interval(int32_t card, int32_t interval);

/*
 * hidcard_set_counter: loads value (low 16 bits) into counter.
 * counter: 0..4, else "Invalid counter number %d".
 */
HIDCARD_API int32_t hidcard_set_counter(int32_t card, int32_t counter, int32_t value);

/*
 * hidcard_set_debounce_time: the debounce time (low 16 bits) of counter.
 * counter: 0..4, else "Invalid counter number %d".
 */
HIDCARD_API int32_t hidcard_set_debounce_time(int32_t card, int32_t counter, int32_t value);

/*
 * hidcard_set_auto_flush: stores the auto-flush flag, then flushes.
 *
 * card: 0..3, open.  flag: nonzero makes every setter flush; stored as
 * given (negative values too).
 *
 * Returns the previous flag, or -1 when the card check or the flush failed
 * (after a failed flush the new flag stays stored).  Waits as hidcard_flush.
 */
HIDCARD_API int32_t hidcard_set_auto_flush(int32_t card, int32_t flag);

/*
 * hidcard_flush: sends everything staged.
 *
 * card: 0..3, open.
 *
 * Sends the configuration report (when modes or intervals were staged),
 * the counter and debounce reports of the counters that changed, then the
 * output report (once any output was staged since open, every flush ends
 * with one): 0.  Fails with the card check's texts, or with the texts of a
 * failed send (see hidcard_send_raw), which stops the flush and fails the
 * card.  Each send is bounded as hidcard_send_raw says.
 */
HIDCARD_API int32_t hidcard_flush(int32_t card);

/*
 * hidcard_reset: brings the card back to its defaults.
 *
 * card: 0..3, open.
 *
 * Outputs off, modes 0, report intervals 10 and 100, counters 0, debounce
 * times 1, sent at once whatever the auto-flush flag (which is kept): 0, or
 * -1 at the first step that failed, with its text.  Waits as hidcard_flush.
 */
HIDCARD_API int32_t hidcard_reset(int32_t card);

/* ---- cached state, no traffic to the card ---- */

/*
 * The getters answer from the library's copy of the card's state: the
 * inputs and counters of the last status report (0 before the first), and
 * the current outputs and settings (as read back by open, changed by each
 * flush and by each query's answer).  Each takes card 0..3, open, fails
 * with the card check's texts, sends nothing and never waits for the card.
 * Any thread, at any time (beside the staging thread and the waiters too).
 */

/*
 * hidcard_get_digital_in: digital input port (0..4): 0 or 1.
 * port outside 0..4: "Invalid digital input port number %d".
 */
HIDCARD_API int32_t hidcard_get_digital_in(int32_t card, int32_t port);

/* hidcard_get_digital_in_all: all digital inputs, input n in bit n (0..31). */
HIDCARD_API int32_t hidcard_get_digital_in_all(int32_t card);

/*
 * hidcard_get_analog_in: analog input port (0..1): 0..1023.
 * port outside 0..1: "Invalid analog input port number %d".
 */
HIDCARD_API int32_t hidcard_get_analog_in(int32_t card, int32_t port);

/*
 * hidcard_get_counter: counter (0..4): 0..65535.
 * counter outside 0..4: "Invalid counter number %d".
 */
HIDCARD_API int32_t hidcard_get_counter(int32_t card, int32_t counter);

/*
 * hidcard_get_digital_out: the current level of digital output port
 * (0..7): 0 or 1.
 * port outside 0..7: "Invalid digital output port number %d".
 */
HIDCARD_API int32_t hidcard_get_digital_out(int32_t card, int32_t port);

/* hidcard_get_digital_out_all: the current digital levels, output n in bit n (0..255). */
HIDCARD_API int32_t hidcard_get_digital_out_all(int32_t card);

/*
 * hidcard_get_pwm_out: the current value of PWM output port (0..1):
 * 0..65535.
 * port outside 0..1: "Invalid pwm output port number %d".
 */
HIDCARD_API int32_t hidcard_get_pwm_out(int32_t card, int32_t port);

/*
 * hidcard_get_output: the current digital levels and both PWM values.
 * digital, pwm0, pwm1: receive them (0..255, 0..65535, 0..65535); a NULL
 * pointer skips its value.
 * Returns 0; writes nothing on failure.
 */
HIDCARD_API int32_t hidcard_get_output(int32_t card, int32_t *digital, int32_t *pwm0,
                                       int32_t *pwm1);

/*
 * hidcard_get_debounce_time: the current debounce time of counter (0..4):
 * 0..65535.
 * counter outside 0..4: "Invalid counter number %d".
 */
HIDCARD_API int32_t hidcard_get_debounce_time(int32_t card, int32_t counter);

/*
 * hidcard_get_digital_mode: the current mode of digital output port
 * (0..7): 0..3.
 * port outside 0..7: "Invalid digital output port number %d".
 */
HIDCARD_API int32_t hidcard_get_digital_mode(int32_t card, int32_t port);

/*
 * hidcard_get_pwm_mode: the current mode of PWM output port (0..1): 0..3.
 * port outside 0..1: "Invalid pwm output port number %d".
 */
HIDCARD_API int32_t hidcard_get_pwm_mode(int32_t card, int32_t port);

/* hidcard_get_min_report_interval: the current minimum report interval, units of 100 us. */
HIDCARD_API int32_t hidcard_get_min_report_interval(int32_t card);

/* hidcard_get_max_report_interval: the current maximum report interval, units of 100 us. */
HIDCARD_API int32_t hidcard_get_max_report_interval(int32_t card);

/*
 * hidcard_get_auto_flush: the auto-flush flag as last stored (any value a
 * caller stored, negative ones too).
 */
HIDCARD_API int32_t hidcard_get_auto_flush(int32_t card);

/* ==== since 1.1 (version node HIDCARD_1.1) ==== */

/*
 * The result of a timed receive when no report came in time (0 ms: none was
 * waiting).  It is not a failure of the card: the card stays usable, and
 * hidcard_last_error() says "No report waiting for K8055 card number %d"
 * (timeout 0) or "Timeout waiting for report of K8055 card number %d".
 */
#define HIDCARD_NO_REPORT (-2)

/*
 * One input report as the library read it from the card, for
 * hidcard_recv_event.  The caller sets size to sizeof(HidcardEvent) before
 * the call; later versions only append fields, and fill only those that
 * the caller's size covers.
 */
typedef struct HidcardEvent {
    uint32_t size;        /* set by the caller: sizeof(HidcardEvent) */
    uint8_t type;         /* the report type, report[0] */
    uint8_t reserved1[3]; /* 0 */
    uint64_t timestampNs; /* CLOCK_MONOTONIC, ns, when the library read the report */
    uint64_t sequence;    /* 1 for the first input report read since open, then +1 each */
    uint32_t lost;        /* reports the queue dropped since the previous one taken */
    uint32_t reserved2;   /* 0 */
    uint8_t report[16];   /* the 16 report bytes as the card sent them */
    /* Filled when size covers them (a record of library 1.1.0 ends above). */
    uint32_t flags;      /* HIDCARD_EVENT_AFTER_GAP: the first report after a reconnect */
    uint32_t reconnects; /* times the card came back (hidcard_set_reconnect) since open */
} HidcardEvent;

/* HidcardEvent.flags: the card was away before this report, and came back. */
#define HIDCARD_EVENT_AFTER_GAP 1u

/*
 * hidcard_version: the library's version, "MAJOR.MINOR.PATCH".
 *
 * Returns a static text (for example "1.2.0"), which may be newer than the
 * HIDCARD_VERSION_* macros a program was built with.  Any thread; never
 * fails, never waits.
 */
HIDCARD_API const char *hidcard_version(void);

/*
 * hidcard_recv_timeout: hidcard_recv with a bound of the caller's.
 *
 * card: 0..3, open.  status: receives the report (may be NULL).
 * timeout_ms: 0 returns at once; a positive value waits at most that many
 * milliseconds; a negative one fails with "Invalid timeout %d".
 *
 * Returns 0 as hidcard_recv does, or HIDCARD_NO_REPORT when no status
 * report (nor one of no known type) arrived in time, with "No report
 * waiting for K8055 card number %d" (timeout 0) or "Timeout waiting for
 * report of K8055 card number %d"; the card stays usable.  Fails (-1) with
 * the card check's texts, as hidcard_recv.  Any thread; several threads
 * may wait at once.
 */
HIDCARD_API int32_t hidcard_recv_timeout(int32_t card, StatusBlock *status, int32_t timeout_ms);

/*
 * hidcard_recv_raw_timeout: hidcard_recv_raw with a bound of the caller's.
 *
 * card: 0..3, open.  report: receives the 16 report bytes (may be NULL).
 * timeout_ms: as for hidcard_recv_timeout.
 *
 * Takes the oldest queued report, as hidcard_recv_raw: 0, or
 * HIDCARD_NO_REPORT with the texts of hidcard_recv_timeout when none came
 * in time.  Fails (-1) with the card check's texts.  Takes from the queue
 * that hidcard_recv_raw and hidcard_recv_event take from.  Any thread.
 */
HIDCARD_API int32_t hidcard_recv_raw_timeout(int32_t card, uint8_t report[16], int32_t timeout_ms);

/*
 * hidcard_recv_event: takes the oldest queued report with its arrival time
 * and sequence number.
 *
 * card: 0..3, open.  event: filled on success; its size must be set (at
 * least sizeof(HidcardEvent) of this header), else "Invalid event record
 * size %u (at least %u)"; NULL fails with "Invalid event record (NULL)".
 * timeout_ms: as for hidcard_recv_timeout.
 *
 * The queue holds the latest 32 input reports of every type, in the order
 * the card sent them.  sequence counts every input report the library read
 * since open (the answers of open's own queries are 1..3 or so), so the
 * gap to the previous event's sequence, less one, is the number of reports
 * dropped by a full queue; lost gives that number as well (when other
 * calls took reports in between, lost counts only the dropped ones).
 * Returns 0, or HIDCARD_NO_REPORT as hidcard_recv_raw_timeout.  Fails (-1)
 * with the card check's texts or the texts above.  Takes from the same
 * queue as hidcard_recv_raw: use one or the other.  Any thread.
 */
HIDCARD_API int32_t hidcard_recv_event(int32_t card, HidcardEvent *event, int32_t timeout_ms);

/*
 * hidcard_event_fd: a descriptor for poll, epoll or an event loop.
 *
 * card: 0..3, open.
 *
 * Returns a descriptor that polls readable (POLLIN) exactly while a report
 * waits for hidcard_recv_raw and hidcard_recv_event: in their queue, or
 * still in the card's device, which a take with timeout 0 reads
 * first when the queue is empty.  So a loop that takes reports with
 * hidcard_recv_event(card, &e, 0) until HIDCARD_NO_REPORT never spins and
 * never misses one, and while it keeps taking reports the device itself
 * wakes it, with no library thread in between.  It is an epoll descriptor
 * (level-triggered); poll, select and other epoll sets take it as any
 * descriptor.  With several threads polling it, each woken one may find
 * the report taken by another (HIDCARD_NO_REPORT); the descriptor is then
 * quiet again.  A report that a receive already waiting on the card takes
 * as it comes need not make it readable at all.  Once the card
 * failed, or hidcard_close began, it stays readable and the next call
 * fails with the card's text or "not open".  The library owns it: never
 * read, write or close it.  It is close-on-exec and valid from open until
 * hidcard_close, which closes it last (a poll() sleeping on it from another
 * thread then wakes; an epoll set forgets it, as it forgets every closed
 * descriptor, so remove it before or when the close is made).  Fails with
 * "Invalid K8055 card number %d" or "K8055 card number %d not open"; a
 * card that failed still gives its descriptor.  Any thread; never waits.
 */
HIDCARD_API int32_t hidcard_event_fd(int32_t card);

/*
 * Cards that come and go.
 *
 * The library watches the bus for cards that arrive and leave through the
 * kernel's own events: on real cards a NETLINK_KOBJECT_UEVENT socket (the
 * kernel's group, so no udevd is needed) and inotify on /dev; on emulated
 * cards inotify on $HIDCARD_SIM_DIR.  A card counts as arrived once its
 * device node exists and this process can open it, so a program that opens
 * on arrival never races the udev rule that grants access (a card that
 * stays unopenable, say for want of the rule, is reported 3 s after it
 * appeared, and hidcard_open then says why).  One watch thread of the
 * library serves the notices and every card with reconnect on; it runs
 * while one of them needs it, blocks every signal, and is joined when the
 * last use ends (hidcard_hotplug_close, hidcard_close, hidcard_exit).
 */

/* One arrival or departure, for hidcard_hotplug_next. */
typedef struct HidcardHotplug {
    uint32_t size;        /* set by the caller: sizeof(HidcardHotplug) */
    int32_t card;         /* 0..3 */
    uint32_t kind;        /* HIDCARD_ARRIVED or HIDCARD_LEFT */
    uint32_t lost;        /* notices dropped before this one (the queue holds 64) */
    uint64_t timestampNs; /* CLOCK_MONOTONIC, ns, when the library saw the kernel's event */
} HidcardHotplug;

#define HIDCARD_ARRIVED 1u
#define HIDCARD_LEFT 2u

/* hidcard_hotplug_open flags: an arrival for every card present already. */
#define HIDCARD_HOTPLUG_ENUMERATE 1

/*
 * hidcard_hotplug_open: starts the process's hotplug notices.
 *
 * flags: 0 or HIDCARD_HOTPLUG_ENUMERATE (then the queue first holds an
 * arrival for each card present at the call, cards in ascending order).
 *
 * From the return on, every arrival and departure of a card 0..3 is queued
 * for hidcard_hotplug_next, open or not, in the order they happened.
 * Returns 0.  Fails with "Invalid hotplug flags %d", "Hotplug notices
 * already open" (one set per process), or "Failed to create hotplug
 * thread: %s".  Initialises the library if it is not.  Any thread; waits
 * at most about 2 s for the watch thread's first look at the bus.
 */
HIDCARD_API int32_t hidcard_hotplug_open(int32_t flags);

/*
 * hidcard_hotplug_fd: a descriptor for poll, epoll or an event loop.
 *
 * Returns a descriptor that polls readable exactly while a notice waits,
 * as hidcard_event_fd does for reports.  The library owns it: never read,
 * write or close it; hidcard_hotplug_close closes it.  Fails with "Hotplug
 * notices not open".  Any thread; never waits.
 */
HIDCARD_API int32_t hidcard_hotplug_fd(void);

/*
 * hidcard_hotplug_next: takes the oldest hotplug notice.
 *
 * notice: its size must be set (at least sizeof(HidcardHotplug)), else
 * "Invalid hotplug record size %u (at least %u)"; NULL fails with "Invalid
 * hotplug record (NULL)".  timeout_ms: 0 returns at once; a positive value
 * waits at most that long; negative fails with "Invalid timeout %d".
 *
 * Returns 0 with the notice filled, or HIDCARD_NO_REPORT with "No hotplug
 * notice waiting" when none came in time.  Fails with "Hotplug notices not
 * open" (also when hidcard_hotplug_close ends the wait).  Any thread.
 */
HIDCARD_API int32_t hidcard_hotplug_next(HidcardHotplug *notice, int32_t timeout_ms);

/*
 * hidcard_hotplug_close: ends the hotplug notices; queued ones are dropped.
 *
 * Returns 0.  Fails with "Hotplug notices not open".  A waiting
 * hidcard_hotplug_next wakes and fails.  hidcard_exit closes them too.
 * Any thread; waits for the watch thread to end when nothing else uses it.
 */
HIDCARD_API int32_t hidcard_hotplug_close(void);

/*
 * hidcard_wait_present: waits until a card is present.
 *
 * card: 0..3.  timeout_ms: 0 looks once; a positive value waits at most
 * that long; negative fails with "Invalid timeout %d".
 *
 * Returns 1 as soon as the card is present and can be opened (see above:
 * the udev rule has run), or 0 with "K8055 card number %d not present"
 * when it was not in time (a search of the bus that fails counts as not
 * present).  Fails with "hidcard not initialized" before hidcard_init,
 * "Invalid K8055 card number %d", or the timeout's text.  It watches on
 * the caller's thread, without the watch thread; hidcard_close and
 * hidcard_exit do not end it.  Any thread.
 */
HIDCARD_API int32_t hidcard_wait_present(int32_t card, int32_t timeout_ms);

/* hidcard_set_reconnect flags. */
#define HIDCARD_RECONNECT 1
#define HIDCARD_RECONNECT_COUNTERS 2 /* also load the counters with their last values */

/*
 * hidcard_set_reconnect: lets an open card come back after it went away.
 *
 * card: 0..3, open.  flags: 0 (off, the default at every open),
 * HIDCARD_RECONNECT, or HIDCARD_RECONNECT | HIDCARD_RECONNECT_COUNTERS.
 *
 * With reconnect on, a card whose read or send fails because its device
 * went away (unplugged, hub reset) does not fail for good; it is away:
 *  - the queries, hidcard_send_raw, hidcard_poll and the getters fail at
 *    once with "K8055 card number %d away";
 *  - the receives wait within their timeouts, taking the reports read
 *    before it went first; when it is still away at the end they fail (-1)
 *    with "K8055 card number %d away" (not HIDCARD_NO_REPORT);
 *  - the setters, hidcard_flush and hidcard_reset keep staging and succeed:
 *    what they would send is kept;
 *  - hidcard_event_fd stays the same descriptor, quiet while it is away.
 * When a card of the same number is present again, the watch thread opens
 * it, reads its settings back, and re-applies what the program has set
 * since open (modes and report intervals, digital outputs by bit, PWM
 * outputs, debounce times, counter loads made while it was away; with
 * HIDCARD_RECONNECT_COUNTERS each counter is also loaded with the last
 * value a status report showed); settings the program never set keep what
 * the card answered.  Then the card is no longer away, and the next event
 * has HIDCARD_EVENT_AFTER_GAP in its flags.  A card that comes back broken
 * (its queries fail) is tried again while it is present.  Faults of a card
 * that is there (a short read, a stalled send) fail it as without
 * reconnect.  Turning reconnect off while the card is away leaves it away
 * until hidcard_close.
 *
 * Returns the flags it replaced.  Fails with "Invalid reconnect flags %d",
 * the card check's texts (an away card is admitted), or "Failed to create
 * hotplug thread: %s".  Call from the thread that opens and closes the card.
 */
HIDCARD_API int32_t hidcard_set_reconnect(int32_t card, int32_t flags);

/*
 * hidcard_card_away: tells whether an open card with reconnect on is away.
 *
 * Returns 1 while it is away (also while a reconnect re-applies its
 * settings), 0 once it is back (or never went).  Fails with the card
 * check's texts (an away card is admitted).  Any thread; never waits.
 */
HIDCARD_API int32_t hidcard_card_away(int32_t card);

/* ==== since 1.2 (version node HIDCARD_1.2) ==== */

/*
 * The types of the card's input reports, as HidcardEvent.type and report[0]
 * give them: the status report, and the answers of the three queries.
 */
#define HIDCARD_REPORT_STATUS 1           /* inputs, analog values and counters */
#define HIDCARD_REPORT_CONFIG1 2          /* modes and report intervals */
#define HIDCARD_REPORT_OUTPUT 3           /* digital levels and PWM values */
#define HIDCARD_REPORT_COUNTER_DEBOUNCE 4 /* debounce times */

/*
 * hidcard_ask: asks the card for its settings and returns without waiting
 * for the answer.
 *
 * card: 0..3, open.  answer: the type of the answer asked for:
 * HIDCARD_REPORT_CONFIG1 (modes and report intervals, as
 * hidcard_query_config1 asks), HIDCARD_REPORT_OUTPUT (digital levels and
 * PWM values, as hidcard_query_output) or HIDCARD_REPORT_COUNTER_DEBOUNCE
 * (debounce times, as hidcard_query_counter_debounce).
 *
 * Sends the query and returns 0.  The answer comes through the card's
 * queue as an event of type answer (hidcard_recv_event, hidcard_event_fd)
 * and, as every answer the library reads, replaces the library's current
 * values of what it names: once the event can be taken, the getters return
 * the answered values.  The card answers its queries in the order they were
 * sent, each after every report sent before it, so an answer shows the card
 * after the changes flushed before the call.  A card that does not answer
 * sends no event: a program that needs the answer bounds its wait itself
 * (the blocking queries give up after one second).
 * Fails with the card check's texts, with "Invalid query type %d (expected
 * HIDCARD_REPORT_CONFIG1, HIDCARD_REPORT_OUTPUT or
 * HIDCARD_REPORT_COUNTER_DEBOUNCE)", or with the send's texts as
 * hidcard_send_raw fails (the card is then failed; with reconnect on, a
 * card that is away fails with "K8055 card number %d away").  Waits only
 * for the send, bounded as hidcard_send_raw's.  Any thread.
 */
HIDCARD_API int32_t hidcard_ask(int32_t card, int32_t answer);

/*
 * One input report decoded, for hidcard_decode_report.  The caller sets
 * size to sizeof(HidcardReport) before the call; later versions only append
 * fields, and fill only those that the caller's size covers.  type tells
 * which of the groups below holds the report's values; the other groups
 * are 0.  16-bit values are in host order.
 */
typedef struct HidcardReport {
    uint32_t size;        /* set by the caller: sizeof(HidcardReport) */
    uint8_t type;         /* HIDCARD_REPORT_*, the report's type */
    uint8_t reserved1[3]; /* 0 */
    /* HIDCARD_REPORT_STATUS, as hidcard_recv gives it (status.type is 1). */
    StatusBlock status;
    /* HIDCARD_REPORT_OUTPUT */
    struct {
        uint8_t digital;  /* the digital levels, output n in bit n */
        uint8_t reserved; /* 0 */
        uint16_t pwm[2];  /* the values of PWM outputs 0 and 1 */
    } output;
    /* HIDCARD_REPORT_CONFIG1 */
    struct {
        uint8_t digitalMode[8];     /* the mode (0..3) of each digital output */
        uint8_t pwmMode[2];         /* the mode (0..3) of each PWM output */
        uint16_t minReportInterval; /* units of 100 us */
        uint16_t maxReportInterval; /* units of 100 us */
    } config;
    /* HIDCARD_REPORT_COUNTER_DEBOUNCE */
    struct {
        uint16_t time[5];  /* the debounce time of counters 0..4 */
        uint16_t reserved; /* 0 */
    } debounce;
} HidcardReport;

/*
 * hidcard_decode_report: decodes an input report by its type.
 *
 * report: the 16 report bytes as the card sent them (HidcardEvent.report,
 * or what hidcard_recv_raw gives); not NULL.  decoded: filled on success;
 * its size must be set (at least sizeof(HidcardReport) of this header).
 *
 * Returns 0 with decoded's type and the group of that type filled, the
 * other groups 0: the inputs of a status report, the levels and PWM values
 * of an output answer, the modes and report intervals of a config answer,
 * or the debounce times of a debounce answer.  The library's current values
 * are not touched.  Fails, writing nothing, with "Invalid report pointer
 * NULL", "Invalid report record (NULL)", "Invalid report record size %u (at
 * least %u)", or "Unknown report type %d" for a report of no type above.
 * Needs no initialisation and no open card; any thread; never waits.
 */
HIDCARD_API int32_t hidcard_decode_report(const uint8_t report[16], HidcardReport *decoded);

#ifdef __cplusplus
}
#endif

#endif /* HIDCARD_HIDCARD_H */
