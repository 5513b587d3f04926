// hidcard.hpp: the C++ API of libhidcard, header-only over the C functions
// of <hidcard/hidcard.h> (C++17 or later).
//
//   hidcard::Card card(0);                 // opens card 0, closes it when it goes
//   card.set_digital_out(3, true);
//   if (auto e = card.recv_event(std::chrono::milliseconds(100)))
//       use(e->report, e->time, e->sequence);
//   card.ask(hidcard::Answer::output);     // the answer comes as an event
//   auto d = hidcard::decode(*e);          // Status, Output, Config or Debounce
//
// Every failed call throws hidcard::Error with the library's text.  Waits
// take std::chrono durations; a timed receive gives std::nullopt when no
// report came in time.  Card::fd() is the descriptor for an event loop: it
// polls readable while a report waits for recv_event / recv_raw.
//
// Threads: as the C functions (see hidcard.h).  A Card object may be used
// from several threads at once as the C calls may; moving it is not safe
// while another thread uses it.
#ifndef HIDCARD_HIDCARD_HPP
#define HIDCARD_HIDCARD_HPP

#include <hidcard/hidcard.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace hidcard {

// A call of the library failed; what() is the library's text.
class Error : public std::runtime_error {
  public:
    Error(std::string function, const char *message)
        : std::runtime_error(message), function_(std::move(function)) {}
    // The C function that failed, for example "hidcard_open".
    const std::string &function() const noexcept { return function_; }

  private:
    std::string function_;
};

using Status = ::StatusBlock;
using Report = std::array<std::uint8_t, 16>;
using OutputReport = std::array<std::uint8_t, 8>;

// One input report with its arrival time (on std::chrono::steady_clock,
// which is CLOCK_MONOTONIC) and sequence number; see hidcard_recv_event.
struct Event {
    std::uint8_t type;
    Report report;
    std::chrono::steady_clock::time_point time;
    std::uint64_t sequence;
    std::uint32_t lost;
    bool after_gap = false;       // the first report after a reconnect
    std::uint32_t reconnects = 0; // times the card came back since open
};

// A card that arrived or left; see hidcard_hotplug_next.
struct Notice {
    int card;
    bool arrived; // false: it left
    std::chrono::steady_clock::time_point time;
    std::uint32_t lost; // notices dropped before this one
};

// The current digital levels and PWM values.
struct Output {
    std::uint8_t digital;
    std::uint16_t pwm0;
    std::uint16_t pwm1;
};

// Modes and report intervals as a config answer gives them (since 1.2).
struct Config {
    std::array<std::uint8_t, 8> digital_mode; // 0..3 for each digital output
    std::array<std::uint8_t, 2> pwm_mode;     // 0..3 for each PWM output
    std::uint16_t min_report_interval;        // units of 100 us
    std::uint16_t max_report_interval;
};

// The debounce times of counters 0..4 as a debounce answer gives them.
struct Debounce {
    std::array<std::uint16_t, 5> time;
};

// An input report decoded by its type (see decode): a status report, or
// the answer with the outputs, the modes and intervals, or the debounce times.
using Decoded = std::variant<Status, Output, Config, Debounce>;

// The answers Card::ask asks for, by their report types (Event::type).
enum class Answer : std::int32_t {
    config1 = HIDCARD_REPORT_CONFIG1,
    output = HIDCARD_REPORT_OUTPUT,
    counter_debounce = HIDCARD_REPORT_COUNTER_DEBOUNCE,
};

namespace detail {

inline std::int32_t check(const char *function, std::int32_t result) {
    if (result < 0)
        throw Error(function, hidcard_last_error());
    return result;
}

// A timed call's result: true for a report, false for none in time.
inline bool received(const char *function, std::int32_t result) {
    if (result == HIDCARD_NO_REPORT)
        return false;
    check(function, result);
    return true;
}

// A duration as the library's milliseconds: rounded up, so a positive
// duration never becomes "do not wait"; negative ones do not wait.
template <typename Rep, typename Period> std::int32_t millis(std::chrono::duration<Rep, Period> d) {
    using std::chrono::milliseconds;
    if (d <= d.zero())
        return 0;
    const auto ms = std::chrono::ceil<milliseconds>(d).count();
    constexpr auto most = std::numeric_limits<std::int32_t>::max();
    return ms > most ? most : static_cast<std::int32_t>(ms);
}

// A CLOCK_MONOTONIC time in nanoseconds on std::chrono::steady_clock.
inline std::chrono::steady_clock::time_point steady(std::uint64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(ns)));
}

} // namespace detail

// The library's version at run time, for example "1.2.0".
inline std::string version() {
    return hidcard_version();
}

// Decodes an input report by its type; throws Error ("Unknown report type
// N") for a type of no report above.  Needs no card.
inline Decoded decode(const Report &report) {
    HidcardReport r{};
    r.size = sizeof r;
    detail::check("hidcard_decode_report", hidcard_decode_report(report.data(), &r));
    switch (r.type) {
    case HIDCARD_REPORT_STATUS:
        return r.status;
    case HIDCARD_REPORT_OUTPUT:
        return Output{r.output.digital, r.output.pwm[0], r.output.pwm[1]};
    case HIDCARD_REPORT_CONFIG1: {
        Config c{};
        for (std::size_t i = 0; i < c.digital_mode.size(); ++i)
            c.digital_mode[i] = r.config.digitalMode[i];
        for (std::size_t i = 0; i < c.pwm_mode.size(); ++i)
            c.pwm_mode[i] = r.config.pwmMode[i];
        c.min_report_interval = r.config.minReportInterval;
        c.max_report_interval = r.config.maxReportInterval;
        return c;
    }
    default: {
        Debounce d{};
        for (std::size_t i = 0; i < d.time.size(); ++i)
            d.time[i] = r.debounce.time[i];
        return d;
    }
    }
}
inline Decoded decode(const Event &event) {
    return decode(event.report);
}

// Whether card number (0..3) is attached; initialises the library.
inline bool present(int number);

// One open card: the constructor opens it (initialising the library when
// needed), the destructor closes it.  Move-only.
class Card {
  public:
    explicit Card(int number) : number_(number) {
        ensure_init();
        detail::check("hidcard_open", hidcard_open(number));
    }
    ~Card() {
        if (open_)
            hidcard_close(number_);
    }
    Card(Card &&other) noexcept
        : number_(other.number_), open_(std::exchange(other.open_, false)) {}
    Card &operator=(Card &&other) noexcept {
        if (this != &other) {
            if (open_)
                hidcard_close(number_);
            number_ = other.number_;
            open_ = std::exchange(other.open_, false);
        }
        return *this;
    }
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    int number() const noexcept { return number_; }
    explicit operator bool() const noexcept { return open_; }

    // Closes the card now (the destructor then does nothing).
    void close() {
        if (!open_)
            return;
        open_ = false;
        detail::check("hidcard_close", hidcard_close(number_));
    }

    // ---- receiving ----

    // The descriptor for poll/epoll/an event loop; owned by the library,
    // valid until the card is closed.
    int fd() const { return detail::check("hidcard_event_fd", hidcard_event_fd(number_)); }

    // The next event; std::nullopt when none came within timeout (0: none
    // is waiting now).
    template <typename Rep = long long, typename Period = std::milli>
    std::optional<Event> recv_event(std::chrono::duration<Rep, Period> timeout = {}) {
        HidcardEvent e{};
        e.size = sizeof e;
        if (!detail::received("hidcard_recv_event",
                              hidcard_recv_event(number_, &e, detail::millis(timeout))))
            return std::nullopt;
        Event out{e.type,      {}, {}, e.sequence, e.lost, (e.flags & HIDCARD_EVENT_AFTER_GAP) != 0,
                  e.reconnects};
        for (std::size_t i = 0; i < out.report.size(); ++i)
            out.report[i] = e.report[i];
        out.time = detail::steady(e.timestampNs);
        return out;
    }

    // The next status report (waits up to 10 s, then throws).
    Status recv() {
        Status s{};
        detail::check("hidcard_recv", hidcard_recv(number_, &s));
        return s;
    }
    template <typename Rep, typename Period>
    std::optional<Status> recv(std::chrono::duration<Rep, Period> timeout) {
        Status s{};
        if (!detail::received("hidcard_recv_timeout",
                              hidcard_recv_timeout(number_, &s, detail::millis(timeout))))
            return std::nullopt;
        return s;
    }

    // The oldest queued report of any type (waits up to 10 s, then throws).
    Report recv_raw() {
        Report r{};
        detail::check("hidcard_recv_raw", hidcard_recv_raw(number_, r.data()));
        return r;
    }
    template <typename Rep, typename Period>
    std::optional<Report> recv_raw(std::chrono::duration<Rep, Period> timeout) {
        Report r{};
        if (!detail::received("hidcard_recv_raw_timeout",
                              hidcard_recv_raw_timeout(number_, r.data(), detail::millis(timeout))))
            return std::nullopt;
        return r;
    }

    // Whether a status report waits for recv().
    bool poll() const { return detail::check("hidcard_poll", hidcard_poll(number_)) != 0; }

    void query_config1() { call("hidcard_query_config1", hidcard_query_config1(number_)); }
    void query_output() { call("hidcard_query_output", hidcard_query_output(number_)); }
    void query_counter_debounce() {
        call("hidcard_query_counter_debounce", hidcard_query_counter_debounce(number_));
    }

    // Asks for an answer without waiting for it: it comes as an event of
    // its type (recv_event, fd()), and the getters show it once it can be
    // taken (hidcard_ask).
    void ask(Answer answer) {
        call("hidcard_ask", hidcard_ask(number_, static_cast<std::int32_t>(answer)));
    }

    // ---- output ----

    void send_raw(const OutputReport &report) {
        call("hidcard_send_raw", hidcard_send_raw(number_, report.data()));
    }
    void set_digital_out(int port, bool on) {
        call("hidcard_set_digital_out", hidcard_set_digital_out(number_, port, on ? 1 : 0));
    }
    void set_digital_out_all(int mask, int values) {
        call("hidcard_set_digital_out_all", hidcard_set_digital_out_all(number_, mask, values));
    }
    void set_pwm_out(int port, int value) {
        call("hidcard_set_pwm_out", hidcard_set_pwm_out(number_, port, value));
    }
    void set_output(int digitalMask, int digitalValues, int pwmFlags, int pwm0, int pwm1) {
        call("hidcard_set_output",
             hidcard_set_output(number_, digitalMask, digitalValues, pwmFlags, pwm0, pwm1));
    }
    void set_digital_mode(int port, int mode) {
        call("hidcard_set_digital_mode", hidcard_set_digital_mode(number_, port, mode));
    }
    void set_pwm_mode(int port, int mode) {
        call("hidcard_set_pwm_mode", hidcard_set_pwm_mode(number_, port, mode));
    }
    void set_min_report_interval(int interval) {
        call("hidcard_set_min_report_interval", hidcard_set_min_report_interval(number_, interval));
    }
    void set_max_report_interval(int interval) {
        call("hidcard_set_max_report_interval", hidcard_set_max_report_interval(number_, interval));
    }
    void set_counter(int counter, int value) {
        call("hidcard_set_counter", hidcard_set_counter(number_, counter, value));
    }
    void set_debounce_time(int counter, int value) {
        call("hidcard_set_debounce_time", hidcard_set_debounce_time(number_, counter, value));
    }
    // Returns the previous flag.
    bool set_auto_flush(bool on) {
        return call("hidcard_set_auto_flush", hidcard_set_auto_flush(number_, on ? 1 : 0)) != 0;
    }
    void flush() { call("hidcard_flush", hidcard_flush(number_)); }
    void reset() { call("hidcard_reset", hidcard_reset(number_)); }

    // ---- cards that come and go ----

    // Reconnect on or off (hidcard_set_reconnect); with counters, the
    // counters are loaded with their last values when the card is back.
    void set_reconnect(bool on, bool counters = false) {
        call("hidcard_set_reconnect",
             hidcard_set_reconnect(number_, on ? HIDCARD_RECONNECT |
                                                     (counters ? HIDCARD_RECONNECT_COUNTERS : 0)
                                               : 0));
    }
    // Whether the card is away, waiting for its reconnect.
    bool away() const { return call("hidcard_card_away", hidcard_card_away(number_)) != 0; }

    // ---- cached state ----

    bool digital_in(int port) const {
        return call("hidcard_get_digital_in", hidcard_get_digital_in(number_, port)) != 0;
    }
    int digital_in_all() const {
        return call("hidcard_get_digital_in_all", hidcard_get_digital_in_all(number_));
    }
    int analog_in(int port) const {
        return call("hidcard_get_analog_in", hidcard_get_analog_in(number_, port));
    }
    int counter(int counter) const {
        return call("hidcard_get_counter", hidcard_get_counter(number_, counter));
    }
    bool digital_out(int port) const {
        return call("hidcard_get_digital_out", hidcard_get_digital_out(number_, port)) != 0;
    }
    int digital_out_all() const {
        return call("hidcard_get_digital_out_all", hidcard_get_digital_out_all(number_));
    }
    int pwm_out(int port) const {
        return call("hidcard_get_pwm_out", hidcard_get_pwm_out(number_, port));
    }
    Output output() const {
        std::int32_t d = 0, p0 = 0, p1 = 0;
        call("hidcard_get_output", hidcard_get_output(number_, &d, &p0, &p1));
        return {static_cast<std::uint8_t>(d), static_cast<std::uint16_t>(p0),
                static_cast<std::uint16_t>(p1)};
    }
    int debounce_time(int counter) const {
        return call("hidcard_get_debounce_time", hidcard_get_debounce_time(number_, counter));
    }
    int digital_mode(int port) const {
        return call("hidcard_get_digital_mode", hidcard_get_digital_mode(number_, port));
    }
    int pwm_mode(int port) const {
        return call("hidcard_get_pwm_mode", hidcard_get_pwm_mode(number_, port));
    }
    int min_report_interval() const {
        return call("hidcard_get_min_report_interval", hidcard_get_min_report_interval(number_));
    }
    int max_report_interval() const {
        return call("hidcard_get_max_report_interval", hidcard_get_max_report_interval(number_));
    }
    bool auto_flush() const {
        const std::int32_t flag = hidcard_get_auto_flush(number_);
        if (flag == -1)
            detail::check("hidcard_get_auto_flush", flag);
        return flag != 0;
    }

    // Initialises the library unless it is (a concurrent init is harmless).
    static void ensure_init() {
        if (hidcard_card_present(0) < 0 && hidcard_init() < 0 && hidcard_card_present(0) < 0)
            detail::check("hidcard_init", -1);
    }

  private:
    static std::int32_t call(const char *function, std::int32_t result) {
        return detail::check(function, result);
    }

    int number_;
    bool open_ = true;
};

inline bool present(int number) {
    Card::ensure_init();
    return detail::check("hidcard_card_present", hidcard_card_present(number)) == 1;
}

// Waits until card number is present and can be opened: false when it was
// not within timeout.
template <typename Rep, typename Period>
bool wait_present(int number, std::chrono::duration<Rep, Period> timeout) {
    Card::ensure_init();
    return detail::check("hidcard_wait_present",
                         hidcard_wait_present(number, detail::millis(timeout))) == 1;
}

// The process's hotplug notices while the object lives (one at a time):
// the constructor starts them, with an arrival for every present card when
// enumerate is set; the destructor ends them.  Move-only.
class Hotplug {
  public:
    explicit Hotplug(bool enumerate = false) {
        detail::check("hidcard_hotplug_open",
                      hidcard_hotplug_open(enumerate ? HIDCARD_HOTPLUG_ENUMERATE : 0));
    }
    ~Hotplug() {
        if (open_)
            hidcard_hotplug_close();
    }
    Hotplug(Hotplug &&other) noexcept : open_(std::exchange(other.open_, false)) {}
    Hotplug &operator=(Hotplug &&) = delete;
    Hotplug(const Hotplug &) = delete;
    Hotplug &operator=(const Hotplug &) = delete;

    // Readable while a notice waits; owned by the library.
    int fd() const { return detail::check("hidcard_hotplug_fd", hidcard_hotplug_fd()); }

    // The oldest notice; std::nullopt when none came within timeout.
    template <typename Rep = long long, typename Period = std::milli>
    std::optional<Notice> next(std::chrono::duration<Rep, Period> timeout = {}) {
        HidcardHotplug n{};
        n.size = sizeof n;
        if (!detail::received("hidcard_hotplug_next",
                              hidcard_hotplug_next(&n, detail::millis(timeout))))
            return std::nullopt;
        return Notice{n.card, n.kind == HIDCARD_ARRIVED, detail::steady(n.timestampNs), n.lost};
    }

  private:
    bool open_ = true;
};

} // namespace hidcard

#endif // HIDCARD_HIDCARD_HPP
