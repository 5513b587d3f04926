/*
 * Folds card events into one View per card and turns the views into JSON frames for the page. The
 * event methods take mu_, edit their card's view and call Bump when its version must move on.
 * WaitChange compares those versions with a stream's cursor, and Frame then picks the cards that
 * differ and brings the same cursor up to date. Stop ends both kinds of wait for good.
 */
#include "panel_state.h"

#include "hidcard/hidcard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>

namespace panel {

namespace {

constexpr Nanos kSecond = 1000000000;
constexpr Nanos kMs = 1000000;

std::chrono::steady_clock::time_point TimePointOf(Nanos t) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t));
}

} // namespace

void PanelState::Bump(View &v) {
    ++v.version;
    changed_.notify_all();
}

void PanelState::CardArrived(int card, const CardSettings &s) {
    std::lock_guard lock(mu_);
    View &v = views_[card];
    v.present = v.connected = true;
    v.error.clear();
    v.settings = s;
    // The counts restart with each arrival, but version keeps growing: if it restarted too, a
    // cursor could hold the same number and miss the change.
    v.reports = v.windowReports = 0;
    v.lastReport = v.windowStart = 0;
    v.rate = 0;
    Bump(v);
}

void PanelState::CardDeparted(int card, const std::string &why) {
    std::lock_guard lock(mu_);
    View &v = views_[card];
    v.present = v.connected = false;
    v.error = why;
    v.errorAt = MonotonicNow();
    Bump(v);
}

void PanelState::CardReport(int card, const std::uint8_t *r, Nanos at) {
    HidcardReport report;
    report.size = sizeof report;
    if (r[0] != HIDCARD_REPORT_STATUS || hidcard_decode_report(r, &report) < 0)
        return;
    const StatusBlock &status = report.status;
    std::lock_guard lock(mu_);
    View &v = views_[card];
    ++v.reports;
    v.lastReport = at;
    // Zero means no window is open, so the first report only starts one and is not counted in it.
    // If report 1 opens a window and report 101 arrives 1.25 s later, the rate is 100 / 1.25 = 80
    // per second.
    if (v.windowStart == 0) {
        v.windowStart = at;
        v.windowReports = v.reports;
    } else if (at - v.windowStart >= kSecond) {
        v.rate = static_cast<double>(v.reports - v.windowReports) * kSecond /
                 static_cast<double>(at - v.windowStart);
        v.windowStart = at;
        v.windowReports = v.reports;
    }
    // The mask keeps the low ten bits, so values run from 0 to 1023 and other bits cannot look
    // like a change.
    const std::array<std::uint16_t, 2> analog{
        static_cast<std::uint16_t>(status.analogIn[0] & 0x3FF),
        static_cast<std::uint16_t>(status.analogIn[1] & 0x3FF)};
    std::array<std::uint16_t, 5> counter;
    std::copy(std::begin(status.counter), std::end(status.counter), counter.begin());
    // Unchanged inputs leave the version alone and wake nobody; the new count and time, already
    // stored above, reach the page through a frame with statusToo.
    if (status.digitalIn == v.digitalIn && analog == v.analog && counter == v.counter)
        return;
    v.digitalIn = status.digitalIn;
    v.analog = analog;
    v.counter = counter;
    Bump(v);
}

void PanelState::CardSettingsRead(int card, const CardSettings &s) {
    std::lock_guard lock(mu_);
    View &v = views_[card];
    if (v.settings == s)
        return;
    v.settings = s;
    Bump(v);
}

void PanelState::CardError(int card, const std::string &text) {
    std::lock_guard lock(mu_);
    View &v = views_[card];
    if (!v.connected)
        v.present = true; // present, but not opened
    v.error = text;
    v.errorAt = MonotonicNow();
    Bump(v);
}

bool PanelState::ChangedLocked(const StreamCursor &c) const {
    if (c.first)
        return true;
    for (int i = 0; i < kCards; ++i)
        if (views_[i].version != c.version[i])
            return true;
    return false;
}

bool PanelState::WaitChange(const StreamCursor &c, Nanos deadline) {
    std::unique_lock lock(mu_);
    // The predicate is tested under mu_ before the first sleep, so a change made since the
    // cursor's last frame returns at once. A timeout also returns true, and Frame then may find
    // nothing to send.
    changed_.wait_until(lock, TimePointOf(deadline), [&] { return stopped_ || ChangedLocked(c); });
    return !stopped_;
}

bool PanelState::SleepUntil(Nanos deadline) {
    std::unique_lock lock(mu_);
    stopCv_.wait_until(lock, TimePointOf(deadline), [&] { return stopped_; });
    return !stopped_;
}

void PanelState::Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
    stopCv_.notify_all();
}

std::string PanelState::Frame(StreamCursor &c, bool statusToo, Nanos now) {
    std::array<View, kCards> views;
    std::array<bool, kCards> take{};
    bool any = false;
    {
        std::lock_guard lock(mu_);
        for (int i = 0; i < kCards; ++i) {
            const View &v = views_[i];
            // A card skipped here keeps its old report count in the cursor, so reports passed over
            // now still show up in the next statusToo frame.
            take[i] =
                c.first || v.version != c.version[i] || (statusToo && v.reports != c.reports[i]);
            if (!take[i])
                continue;
            // Copying under the lock lets the JSON be built after mu_ is released, without holding
            // up the card events.
            views[i] = v;
            c.version[i] = v.version;
            c.reports[i] = v.reports;
            any = true;
        }
    }
    c.first = false;
    if (!any)
        return {};
    nlohmann::json cards = nlohmann::json::array();
    for (int i = 0; i < kCards; ++i) {
        if (!take[i])
            continue;
        const View &v = views[i];
        const CardSettings &s = v.settings;
        // The rate is recomputed only when a report arrives, so a silent card would show its last
        // rate forever; after two seconds it reads 0.
        const bool recent = v.lastReport != 0 && now - v.lastReport < 2 * kSecond;
        cards.push_back({
            {"card", i},
            {"present", v.present},
            {"connected", v.connected},
            {"error", v.error},
            {"errorAge", v.error.empty() ? 0 : (now - v.errorAt) / kMs},
            {"din", v.digitalIn},
            {"ain", v.analog},
            {"counter", v.counter},
            {"dout", s.digitalOut},
            {"pwm", s.pwmOut},
            {"dmode", s.digitalMode},
            {"pmode", s.pwmMode},
            {"minInterval", s.minInterval},
            {"maxInterval", s.maxInterval},
            {"debounce", s.debounce},
            {"reports", v.reports},
            {"rate", recent ? v.rate : 0.0},
            {"lastAge", v.lastReport == 0 ? -1 : (now - v.lastReport) / kMs},
        });
    }
    // Error texts may hold bytes that are not valid UTF-8; with the replace handler they become
    // replacement characters, where the default handler would throw.
    return nlohmann::json{{"cards", cards}}.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

} // namespace panel
