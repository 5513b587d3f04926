// Every access of the daemon to the cards goes through this module, and it
// is the one module that changes when the library gains its event
// descriptor (timestamped events, timed waits) and its hotplug calls: the
// interface below is already shaped like them (events per card with the
// report's contents and a monotonic time stamp, arrival and departure of
// cards 0..3, commands, state read back from the card), while the
// implementation today stands on the existing calls: per card one thread
// that sits in hidcard_recv (bounded by the library's own 10 s) and watches
// presence with hidcard_card_present at a modest pace, reopening a card that
// comes back, and one thread that applies commands and reads the result back
// with the query calls and the getters.  With the event descriptor and the
// hotplug calls these threads become one epoll loop; nothing outside this
// module needs to change.
#pragma once

#include "common/wake_fd.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
        Inputs,   // inputs changed (the first report after an arrival always counts)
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

    // Initialises the library and starts serving the cards in mask
    // (bit n: card n), looking for absent ones every presence interval.
    // Returns false with a message when it cannot.
    bool Start(unsigned mask, std::chrono::milliseconds presence, std::string &error);
    // Stops every thread and closes the cards; the commanded state is kept
    // for the next Start.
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
    void Reader(Slot &slot);
    void Worker(Slot &slot);
    void Push(const CardEvent &event);
    bool EmitIfCurrent(Slot &slot, unsigned generation, CardEvent &event);

    hidcard_common::WakeFd wake_;
    std::mutex events_mutex_;
    std::vector<CardEvent> events_; // ring of kEventCapacity
    size_t events_head_ = 0;
    size_t events_count_ = 0;
    std::array<std::unique_ptr<Slot>, kCardCount> slots_;
    std::chrono::milliseconds presence_{1000};
    bool started_ = false;
};

} // namespace hidmqtt
