// What the page shows of each card, kept up to date by the card source's
// events, and the frames that carry it to the page.  A frame holds only the
// cards that changed since the stream's previous frame, so any number of
// reports between two frames cost the page one update.
#pragma once

#include "card_source.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace panel {

// Where one event stream stands: what it sent last of each card.
struct StreamCursor {
    std::array<std::uint64_t, kCards> version{};
    std::array<std::uint64_t, kCards> reports{};
    bool first = true;
};

class PanelState final : public CardEvents {
  public:
    void CardArrived(int card, const CardSettings &s) override;
    void CardDeparted(int card, const std::string &why) override;
    void CardReport(int card, const std::uint8_t *report, Nanos at) override;
    void CardSettingsRead(int card, const CardSettings &s) override;
    void CardError(int card, const std::string &text) override;

    // Waits until a card changed since c, until deadline, or until Stop.
    // False once stopped.
    bool WaitChange(const StreamCursor &c, Nanos deadline);
    // Sleeps until deadline or Stop; false once stopped.
    bool SleepUntil(Nanos deadline);
    // The JSON frame of every card that changed since c (with statusToo, also
    // of those that only reported), and moves c past it; "" when none did.
    std::string Frame(StreamCursor &c, bool statusToo, Nanos now);
    void Stop();

  private:
    struct View {
        bool present = false, connected = false;
        std::string error;
        Nanos errorAt = 0;
        std::uint8_t digitalIn = 0;
        std::array<std::uint16_t, 2> analog{};
        std::array<std::uint16_t, 5> counter{};
        CardSettings settings;
        std::uint64_t reports = 0;
        Nanos lastReport = 0;
        double rate = 0;
        Nanos windowStart = 0;
        std::uint64_t windowReports = 0;
        std::uint64_t version = 1;
    };
    bool ChangedLocked(const StreamCursor &c) const;
    void Bump(View &v); // requires mu_

    std::mutex mu_;
    std::condition_variable changed_; // a card changed (or stop)
    std::condition_variable stopCv_;  // stop only: sleepers are not woken by reports
    std::array<View, kCards> views_;
    bool stopped_ = false;
};

} // namespace panel
