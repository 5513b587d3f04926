// Every access of the daemon to the cards goes through this module: events
// per card with the report's contents and the library's time stamp of it,
// arrival and departure of cards 0..3, commands, state read back from the
// card.  One thread serves every card: an epoll set over the event
// descriptor of each open card, the library's hotplug descriptor and a
// wake-up descriptor for commands and stop.  It takes each card's reports
// with hidcard_recv_event(card, &event, 0) until none is left, opens a card
// when the hotplug notice says it arrived (cards present at the start
// arrive through the notices' enumeration), closes it when it leaves or
// fails, and applies the queued commands of every card.  The result is read
// back without waiting: the queries go out with hidcard_ask and their
// answers come through the card's event queue, so a card that is slow to
// answer holds up no other.  A card that comes back gets the last commanded
// state from this module, which keeps it across unplugs and restarts (the
// library's own reconnect would keep it only while the card stays open).
#pragma once

#include "common/wake_fd.h"
#include "hidcard/hidcard.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hidmqtt {

constexpr int kCardCount = 4;
using Clock = std::chrono::steady_clock;

// The inputs of one status report.
struct CardInputs {
    std::uint8_t digital = 0; // input n in bit n
    std::array<std::uint16_t, 2> analog{};
    std::array<std::uint16_t, 5> counter{};
    bool operator==(const CardInputs &) const = default;
};

// Outputs and settings as the card answered its queries.
struct CardSettings {
    std::uint8_t digital_out = 0; // output n in bit n
    std::array<std::uint16_t, 2> pwm{};
    std::array<std::uint8_t, 8> digital_mode{};
    std::array<std::uint8_t, 2> pwm_mode{};
    std::uint16_t min_interval = 0;
    std::uint16_t max_interval = 0;
    std::array<std::uint16_t, 5> debounce{};
    bool operator==(const CardSettings &) const = default;
};

struct CardCommand {
    enum class Op {
        DigitalOut,  // index 0..7, value 0/1
        PwmOut,      // index 0..1, value 0..65535
        CounterLoad, // index 0..4, value 0..65535
        DigitalMode, // index 0..7, value 0..3
        PwmMode,     // index 0..1, value 0..3
        Debounce,    // index 0..4, value 0..65535
        MinInterval, // value 10..50000
        MaxInterval, // value 10..50000
    };
    Op op;
    int index = 0;
    int value = 0;
};

struct CardEvent {
    enum class Kind {
        Inputs,   // inputs changed (the first report after an arrival always counts);
                  // time is when the library read the report
        Arrived,  // the card is open and its settings were read back
        Departed, // the card went away (message says why)
        Settings, // settings read back after commands
    };
    Kind kind = Kind::Inputs;
    int card = 0;
    Clock::time_point time{};
    CardInputs inputs;
    CardSettings settings;
    bool has_inputs = false; // Arrived: inputs holds the last report's inputs
    char message[160] = {};
};

class CardSource {
  public:
    // Events wait in a queue of this many; when it is full the oldest
    // inputs event gives way (a slow consumer sees fewer, newer inputs).
    static constexpr size_t kEventCapacity = 1024;
    // Commands waiting per card; more are refused.
    static constexpr size_t kCommandCapacity = 256;

    CardSource();
    ~CardSource();
    CardSource(const CardSource &) = delete;
    CardSource &operator=(const CardSource &) = delete;

    // Initialises the library, starts its hotplug notices and serves the
    // cards in mask (bit n: card n) as they arrive.  A card that is plugged
    // in but does not open, or failed while plugged in, is tried again after
    // the retry interval, then after twice as long each time up to a minute.
    // Returns false with a message when it cannot.
    bool Start(unsigned mask, std::chrono::milliseconds retry, std::string &error);
    // Stops the thread and closes the cards; the commanded state is kept for
    // the next Start.
    void Stop();

    // Readable while events wait.
    int EventFd() const { return wake_.Fd(); }
    // Moves the waiting events, oldest first, into out (cleared first).
    void TakeEvents(std::vector<CardEvent> &out);
    // Every open card sends Arrived again, with fresh settings and its last
    // inputs (for a consumer that starts afresh).
    void Replay();

    // Queues a command.  A card that is absent keeps it in its commanded
    // state, which is applied when the card comes back.  Returns false when
    // the card is not served or its queue is full.
    bool Submit(int card, const CardCommand &command);

  private:
    struct Slot;
    void Loop();
    void OpenCard(Slot &slot);
    void CloseCard(Slot &slot, const char *why, Clock::time_point when);
    void DrainCard(Slot &slot);
    void DrainHotplug();
    void RunCommands();
    void RetryDue(Clock::time_point now);
    void ScheduleRetry(Slot &slot);
    int TimeoutMs(Clock::time_point now) const;
    void AskSettings(Slot &slot, unsigned queries, bool announce);
    void OnAnswer(Slot &slot, const HidcardReport &answer, std::uint64_t timestampNs);
    void AnswersDue(Clock::time_point now);
    void Push(const CardEvent &event);

    hidcard_common::WakeFd wake_;    // events wait for the consumer
    hidcard_common::WakeFd control_; // commands, replays or stop wait for the loop
    int epoll_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex events_mutex_;
    std::vector<CardEvent> events_; // ring of kEventCapacity
    size_t events_head_ = 0;
    size_t events_count_ = 0;
    std::mutex commands_mutex_; // the command rings and replay flags of the slots
    std::array<std::unique_ptr<Slot>, kCardCount> slots_;
    unsigned mask_ = 0;
    std::chrono::milliseconds retry_{1000};
    std::thread loop_;
    bool started_ = false;
};

} // namespace hidmqtt
