// The panel's only access to the cards: which cards are present, each
// card's reports with the time they arrived, its settings read back from the
// card, and the commands the page sends.  Nothing else of the panel calls
// the library.
//
// One thread serves every card: it waits in epoll on each open card's
// event descriptor (reports are taken with hidcard_recv_event until none is
// left, with the library's timestamps), on the hotplug descriptor (a card is
// opened when it arrives, the cards present at start arriving first, and
// closed when it leaves), on a timer that reads the outputs and settings of
// every open card back once a second, and on a wake-up descriptor for
// commands and stop.  A card whose event call fails is shown gone with the
// library's text and closed; it is opened again when it arrives again (or,
// when it is still plugged in, on a later try).
//
// Commands (Apply) come from the HTTP threads.  They run on the card
// thread too, handed over through a small bounded queue, so all of a
// card's setters, queries, opens and closes come from that one thread, as
// the library asks; Apply waits for the result, which every library call
// bounds.  A slow call (an open or a query of a card that does not answer,
// about a second at most) holds up the other cards' reports meanwhile; the
// library queues them and counts what it had to drop.
#pragma once

#include "commands.h"

#include "common/wake_fd.h"

#include <array>
#include <condition_variable>
#include <cstddef>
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
// thread, one at a time.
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

    // Starts the hotplug notices and the card thread; throws
    // std::runtime_error with the library's (or the system's) text.
    void Start();
    void Stop();

    // Runs c on its card, then reads the card's settings back, on the card
    // thread.  Returns "" or the library's text (or that the card is not
    // connected, or that too many commands wait already).  Any thread.
    std::string Apply(const Command &c);

  private:
    // A card as the card thread sees it; touched by that thread alone.
    struct Slot {
        bool present = false;   // arrived and not left, as far as the notices say
        bool open = false;      // opened, its event descriptor in the epoll set
        bool announced = false; // the panel was told something of this card
        int eventFd = -1;
        Nanos retryAt = 0; // when to try opening again (0: on arrival only)
        std::string lastError;
    };
    // A command handed to the card thread; lives on Apply's stack.
    struct Pending {
        const Command &command;
        std::string result;
        bool done = false; // guarded by mu_
    };
    static constexpr std::size_t kQueued = 16;

    void Run();
    void TakeNotices(Nanos now);
    void Resync(Nanos now);
    void Arrived(int card, Nanos now);
    void Left(int card);
    void Drain(int card);
    void Tick(Nanos now);
    void RunCommands();
    std::string Execute(const Command &c);
    void OpenCard(int card, Nanos now);
    void Depart(int card, const std::string &why);
    std::string ReadBack(int card);
    void Watch(int fd, std::uint64_t tag);
    void Shutdown();

    CardEvents &events_;
    std::array<Slot, kCards> slots_;
    int epoll_ = -1, timer_ = -1;
    int hotplugFd_ = -1; // the library's, never closed here
    bool hotplug_ = false;
    hidcard_common::WakeFd wake_;
    std::thread thread_;

    std::mutex mu_; // guards the command queue and running_
    std::condition_variable answered_;
    std::array<Pending *, kQueued> queue_{};
    std::size_t head_ = 0, queued_ = 0;
    bool running_ = false; // commands are taken
    bool stop_ = false;
};

} // namespace panel
