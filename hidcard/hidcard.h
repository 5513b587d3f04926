/*
 * hidcard: drive up to four K8055 USB input/output cards (cards 0..3).
 *
 * Every function returns a signed 32-bit integer; -1 means failure, and
 * hidcard_last_error() then returns the reason.  Values handed out on success
 * are never negative (except an auto-flush flag stored as a negative number).
 *
 * Thread rules:
 *  - Any thread may call any function.  The last-error text is kept per
 *    thread: read it on the thread whose call failed.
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
 */
#ifndef HIDCARD_HIDCARD_H
#define HIDCARD_HIDCARD_H

#include <stdint.h>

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

/* Initialise the library; fails when it is initialised already. */
HIDCARD_API int32_t hidcard_init(void);
/* The calling thread's last failure text (empty before any failure). */
HIDCARD_API const char *hidcard_last_error(void);

/* ---- presence and raw output ---- */

/* 1 when the card is attached, 0 when not, -1 when the library is not initialised. */
HIDCARD_API int32_t hidcard_card_present(int32_t card);
/* Send one 8-byte output report unchanged (report id 0 is prepended); NULL fails. */
HIDCARD_API int32_t hidcard_send_raw(int32_t card, const uint8_t report[8]);

/* ---- receiving and card queries ---- */

/* Wait for the next status report and copy it into *status (may be NULL). */
HIDCARD_API int32_t hidcard_recv(int32_t card, StatusBlock *status);
/* Take the oldest queued input report (16 bytes as received) into report (may be NULL). */
HIDCARD_API int32_t hidcard_recv_raw(int32_t card, uint8_t report[16]);
/* 1 when a status report is waiting for hidcard_recv, else 0; never waits. */
HIDCARD_API int32_t hidcard_poll(int32_t card);
/* Ask the card for its modes and report intervals and wait for the answer. */
HIDCARD_API int32_t hidcard_query_config1(int32_t card);
/* Ask the card for its digital levels and PWM values and wait for the answer. */
HIDCARD_API int32_t hidcard_query_output(int32_t card);
/* Ask the card for its debounce times and wait for the answer. */
HIDCARD_API int32_t hidcard_query_counter_debounce(int32_t card);

/* ---- lifecycle ---- */

/* Open a card and read its settings back; auto-flush is on afterwards. */
HIDCARD_API int32_t hidcard_open(int32_t card);
/* Close a card (also a failed one). */
HIDCARD_API int32_t hidcard_close(int32_t card);
/* Close every open card and leave the library uninitialised. */
HIDCARD_API int32_t hidcard_exit(void);

/* ---- staging and flushing ---- */

/* Stage digital output port (0..7) on (value nonzero) or off. */
HIDCARD_API int32_t hidcard_set_digital_out(int32_t card, int32_t port, int32_t value);
/* Stage the levels of the digital outputs whose bit is set in mask. */
HIDCARD_API int32_t hidcard_set_digital_out_all(int32_t card, int32_t mask, int32_t values);
/* Stage the value (low 16 bits) of PWM output port (0..1). */
HIDCARD_API int32_t hidcard_set_pwm_out(int32_t card, int32_t port, int32_t value);
/* Stage digital levels under a mask and PWM values under flags (bit 0: PWM 0, bit 1: PWM 1). */
HIDCARD_API int32_t hidcard_set_output(int32_t card, int32_t digitalMask, int32_t digitalValues,
                                       int32_t pwmFlags, int32_t pwm0, int32_t pwm1);
/* Stage the mode (0..3) of digital output port (0..7). */
HIDCARD_API int32_t hidcard_set_digital_mode(int32_t card, int32_t port, int32_t mode);
/* Stage the mode (0..3) of PWM output port (0..1). */
HIDCARD_API int32_t hidcard_set_pwm_mode(int32_t card, int32_t port, int32_t mode);
/* Stage the minimum report interval, 10..50000 units of 100 us. */
HIDCARD_API int32_t hidcard_set_min_report_interval(int32_t card, int32_t interval);
/* Stage the maximum report interval, 10..50000 units of 100 us. */
HIDCARD_API int32_t hidcard_set_max_report_interval(int32_t card, int32_t interval);
/* Stage a value (low 16 bits) to load into counter (0..4). */
HIDCARD_API int32_t hidcard_set_counter(int32_t card, int32_t counter, int32_t value);
/* Stage the debounce time (low 16 bits) of counter (0..4). */
HIDCARD_API int32_t hidcard_set_debounce_time(int32_t card, int32_t counter, int32_t value);
/* Store the auto-flush flag, flush, and return the previous flag. */
HIDCARD_API int32_t hidcard_set_auto_flush(int32_t card, int32_t flag);
/* Send everything staged: configuration, counters, then the output report. */
HIDCARD_API int32_t hidcard_flush(int32_t card);
/* Bring the card back to its defaults: outputs off, modes 0, intervals 10/100, counters 0. */
HIDCARD_API int32_t hidcard_reset(int32_t card);

/* ---- cached state, no traffic to the card ---- */

/* Digital input port (0..4) from the last status report: 0 or 1. */
HIDCARD_API int32_t hidcard_get_digital_in(int32_t card, int32_t port);
/* All digital inputs from the last status report, input n in bit n. */
HIDCARD_API int32_t hidcard_get_digital_in_all(int32_t card);
/* Analog input port (0..1) from the last status report, 0..1023. */
HIDCARD_API int32_t hidcard_get_analog_in(int32_t card, int32_t port);
/* Counter (0..4) from the last status report, 0..65535. */
HIDCARD_API int32_t hidcard_get_counter(int32_t card, int32_t counter);
/* Current level of digital output port (0..7): 0 or 1. */
HIDCARD_API int32_t hidcard_get_digital_out(int32_t card, int32_t port);
/* Current levels of all digital outputs, output n in bit n. */
HIDCARD_API int32_t hidcard_get_digital_out_all(int32_t card);
/* Current value of PWM output port (0..1). */
HIDCARD_API int32_t hidcard_get_pwm_out(int32_t card, int32_t port);
/* Current digital levels and both PWM values (a NULL pointer skips its value);
 * writes nothing on failure. */
HIDCARD_API int32_t hidcard_get_output(int32_t card, int32_t *digital, int32_t *pwm0,
                                       int32_t *pwm1);
/* Current debounce time of counter (0..4). */
HIDCARD_API int32_t hidcard_get_debounce_time(int32_t card, int32_t counter);
/* Current mode (0..3) of digital output port (0..7). */
HIDCARD_API int32_t hidcard_get_digital_mode(int32_t card, int32_t port);
/* Current mode (0..3) of PWM output port (0..1). */
HIDCARD_API int32_t hidcard_get_pwm_mode(int32_t card, int32_t port);
/* Current minimum report interval, units of 100 us. */
HIDCARD_API int32_t hidcard_get_min_report_interval(int32_t card);
/* Current maximum report interval, units of 100 us. */
HIDCARD_API int32_t hidcard_get_max_report_interval(int32_t card);
/* The auto-flush flag as last stored. */
HIDCARD_API int32_t hidcard_get_auto_flush(int32_t card);

#ifdef __cplusplus
}
#endif

#endif /* HIDCARD_HIDCARD_H */
