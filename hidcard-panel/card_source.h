// The panel's only access to the cards: which cards are present, each
// card's reports with the time they arrived, its settings read back from the
// card, and the commands the page sends.  Nothing else of the panel calls
// the library.
//
// The interface has the shape of an event-driven card API: arrivals and
// departures of cards 0..3, one event per input report with its monotonic
// time, read-back settings, errors in the library's own words.  Today it is
// built on the library's blocking calls: one thread per open card sits in
// hidcard_recv_raw (whose wait is bounded), a supervisor thread checks
// hidcard_card_present four times a second, opens and closes the cards and
// reads their settings back once a second with the three queries.  When the
// library offers an event descriptor with timestamped events and hotplug
// notices, this module (card_source.cpp alone) moves to one epoll thread
// over them; the rest of the panel stays as it is.
#pragma once

#include "commands.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace panel {

inline constexpr int kCards = 4;

// A card's outputs and settings as the card itself answered them.
struct CardSettings {
    std::uint8_t digitalOut = 0; // output n in bit n
    std::array<std::uint16_t, 2> pwmOut{};
    std::array<std::uint8_t, 8> digitalMode{};
    std::array<std::uint8_t, 2> pwmMode{};
    std::uint16_t minInterval = 0, maxInterval = 0; // units of 100 us
    std::array<std::uint16_t, 5> debounce{};
    bool operator==(const CardSettings &) const = default;
};

// Nanoseconds of CLOCK_MONOTONIC.
using Nanos = std::int64_t;
Nanos MonotonicNow();

// What the card source tells the panel.  Calls come from the source's own
// threads, several at once for different cards, never two at once for one
// card's reports.
class CardEvents {
  public:
    // The card is open; its outputs and settings as read back.
    virtual void CardArrived(int card, const CardSettings &s) = 0;
    // The card is gone (or could not be kept open); why, in the library's words.
    virtual void CardDeparted(int card, const std::string &why) = 0;
    // One input report of 16 bytes as the card sent it, and when it arrived.
    virtual void CardReport(int card, const std::uint8_t *report, Nanos at) = 0;
    // The card's outputs and settings read back again (after a command, and
    // once a second so that changes made by other programs show).
    virtual void CardSettingsRead(int card, const CardSettings &s) = 0;
    // A failure that leaves the card where it is (a card that is present but
    // cannot be opened, a query without answer): the library's text.
    virtual void CardError(int card, const std::string &text) = 0;

  protected:
    ~CardEvents() = default;
};

class CardSource {
  public:
    // Initialises the library; throws std::runtime_error with its text.
    explicit CardSource(CardEvents &events);
    ~CardSource(); // stops, closes every card and shuts the library down
    CardSource(const CardSource &) = delete;
    CardSource &operator=(const CardSource &) = delete;

    void Start();
    void Stop();

    // Runs c on its card, then reads the card's settings back.  Returns ""
    // or the library's text (or that the card is not connected).
    std::string Apply(const Command &c);

  private:
    struct Slot {
        std::mutex mu;          // one caller of the card's setters, queries, open and close
        bool open = false;      // guarded by mu
        bool announced = false; // the panel was told something of this card
        std::thread receiver;
        std::atomic<bool> failed{false};
        std::string failure; // set by the receiver before failed
        Nanos nextTry = 0, nextReadBack = 0;
        std::string lastError;
    };

    void Supervise();
    void Tick(int card, Slot &s, Nanos now);
    void Receive(int card, Slot &s);
    void OpenCard(int card, Slot &s, Nanos now);
    void CloseCard(int card, Slot &s); // requires s.mu
    std::string ReadBack(int card);    // requires the card's mu
    void Fail(Slot &s, const std::string &text);

    CardEvents &events_;
    std::array<Slot, kCards> slots_;
    std::mutex mu_; // guards stop_ for the supervisor's waits
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> stopping_{false};
    std::thread supervisor_;
};

} // namespace panel
