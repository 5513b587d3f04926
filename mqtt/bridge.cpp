/*
 * Turns card events into MQTT messages and set messages into card commands. OnCardEvent stores the
 * newest inputs and settings in the card's view and publishes what changed; analog and counter
 * values pass through Feed, which may hold one back until Tick sends it, so the caller must wait
 * no longer than TimeoutMs says. OnConnected publishes the stored state again from the same views.
 * OnMessage only queues a command; a changed setting is published when its read-back arrives as a
 * Settings event. The views have no lock, so calls must not overlap.
 */
#include "bridge.h"

#include "channels.h"
#include "discovery.h"
#include "log.h"

#include <cstdio>
#include <ctime>

namespace hidmqtt {
namespace {

// ISO 8601 in UTC with milliseconds, for a time of the steady clock.
void FormatTime(Clock::time_point t, char (&out)[32]) {
    using namespace std::chrono;
    // The steady clock has no date, so the age of t is taken off the present wall time: an event
    // 250 ms old at 12:00:01.100 is stamped 12:00:00.850.
    const auto wall = system_clock::now() - duration_cast<system_clock::duration>(Clock::now() - t);
    const auto ms = duration_cast<milliseconds>(wall.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm;
    gmtime_r(&secs, &tm);
    char date[24];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(out, sizeof out, "%s.%03dZ", date, static_cast<int>(ms % 1000));
}

const Channel *FindChannel(ChannelId id) {
    size_t n;
    const Channel *all = Channels(n);
    for (size_t i = 0; i < n; ++i)
        if (all[i].id == id)
            return &all[i];
    return nullptr;
}

// PublishSettings skips these; an input channel left out here would be published from an empty
// CardInputs as if it were a setting.
bool IsInput(ChannelId id) {
    return id == ChannelId::DigitalIn || id == ChannelId::AnalogIn || id == ChannelId::Counter;
}

} // namespace

Bridge::Bridge(const Config &config, MqttLink &link, CardSource &cards)
    : config_(config), link_(link), cards_(cards), base_(config.prefix + "/" + config.node + "/"),
      node_status_(base_ + "status") {}

void Bridge::PublishValue(int card, const Channel &channel, int index, int value,
                          Clock::time_point time) {
    char when[32];
    FormatTime(time, when);
    char payload[96];
    std::snprintf(payload, sizeof payload, "{\"value\":%d,\"time\":\"%s\"}", value, when);
    topic_.assign(base_).append(ChannelTopic(card, channel, index));
    link_.Publish(topic_, payload, true);
}

void Bridge::PublishCardStatus(int card) {
    topic_.assign(base_).append("card").append(std::to_string(card)).append("/status");
    link_.Publish(topic_, views_[card].online ? "online" : "offline", true);
}

void Bridge::PublishDiscovery(int card) {
    if (!config_.discovery)
        return;
    DiscoveryMessages(config_, card, [&](const std::string &topic, const std::string &payload) {
        link_.Publish(topic, payload, true);
    });
}

void Bridge::PublishSettings(int card, const CardSettings *previous) {
    const CardView &v = views_[card];
    size_t n;
    const Channel *all = Channels(n);
    CardInputs none;
    for (size_t c = 0; c < n; ++c) {
        if (IsInput(all[c].id))
            continue;
        // A channel with a count of 0 still has one value, at index 0.
        for (int i = 0; i < std::max(all[c].count, 1); ++i) {
            int value = ChannelValue(all[c].id, i, none, v.settings);
            if (previous == nullptr || value != ChannelValue(all[c].id, i, none, *previous))
                PublishValue(card, all[c], i, value, v.settings_time);
        }
    }
}

// Drops, sends or holds one value. With a deadband of 5, an interval of 1000 ms and 100 published
// at 0 ms: 103 is dropped; 107 at 400 ms is held; 102 at 600 ms cancels it; 108 at 700 ms is held,
// and Tick sends it once 1000 ms is reached, stamped 700 ms. Only the newest held value is kept.
// Values must not be negative, since a negative published means that nothing was sent yet.
void Bridge::Feed(int card, const Channel &channel, int index, Limited &limit, int value,
                  Clock::time_point time, int deadband, Clock::duration interval) {
    // The band is at least 1, so a deadband of 0 still drops an unchanged value.
    if (limit.published >= 0 && std::abs(value - limit.published) < std::max(deadband, 1)) {
        limit.held = false; // back inside the band: nothing to say
        return;
    }
    if (limit.published < 0 || time - limit.last >= interval) {
        PublishValue(card, channel, index, value, time);
        limit.published = value;
        limit.last = time;
        limit.held = false;
        return;
    }
    limit.held = true;
    limit.value = value;
    limit.time = time;
}

// Only the digital values are compared with previous; analog and counter values are judged by
// their Limited state. To send everything, a caller must pass null and also have that state reset.
void Bridge::PublishInputs(int card, const CardInputs *previous, Clock::time_point time) {
    CardView &v = views_[card];
    static const Channel &digital = *FindChannel(ChannelId::DigitalIn);
    static const Channel &analog = *FindChannel(ChannelId::AnalogIn);
    static const Channel &counter = *FindChannel(ChannelId::Counter);
    const CardSettings none;
    for (int i = 0; i < digital.count; ++i) {
        int value = ChannelValue(digital.id, i, v.inputs, none);
        if (previous == nullptr || value != ChannelValue(digital.id, i, *previous, none))
            PublishValue(card, digital, i, value, time);
    }
    const auto analog_interval = std::chrono::milliseconds(config_.analog_interval_ms);
    for (int i = 0; i < analog.count; ++i)
        Feed(card, analog, i, v.analog[i], ChannelValue(analog.id, i, v.inputs, none), time,
             config_.analog_deadband, analog_interval);
    const auto counter_interval = std::chrono::milliseconds(config_.counter_interval_ms);
    for (int i = 0; i < counter.count; ++i)
        Feed(card, counter, i, v.counter[i], ChannelValue(counter.id, i, v.inputs, none), time, 1,
             counter_interval);
}

void Bridge::OnCardEvent(const CardEvent &e) {
    CardView &v = views_[e.card];
    switch (e.kind) {
    case CardEvent::Kind::Inputs: {
        const CardInputs previous = v.inputs;
        const bool had = v.has_inputs;
        v.inputs = e.inputs;
        v.inputs_time = e.time;
        v.has_inputs = true;
        PublishInputs(e.card, had ? &previous : nullptr, e.time);
        break;
    }
    case CardEvent::Kind::Settings: {
        const CardSettings previous = v.settings;
        v.settings = e.settings;
        v.settings_time = e.time;
        PublishSettings(e.card, v.has_settings ? &previous : nullptr);
        v.has_settings = true;
        break;
    }
    case CardEvent::Kind::Arrived: {
        // known is never cleared, so discovery goes out on the first arrival and from OnConnected,
        // but not on a replug.
        const bool first = !v.known;
        v.known = v.online = true;
        v.settings = e.settings;
        v.settings_time = e.time;
        v.has_settings = true;
        if (first)
            PublishDiscovery(e.card);
        PublishSettings(e.card, nullptr);
        // CardSource queues the same inputs as Inputs events too, so these are used only when none
        // has got here yet, for instance because a full queue dropped them.
        if (e.has_inputs && !v.has_inputs) {
            v.inputs = e.inputs;
            v.inputs_time = e.time;
            v.has_inputs = true;
            v.analog = {};
            v.counter = {};
            PublishInputs(e.card, nullptr, e.time);
        }
        // Comes last so that the card's values are out before it is called online.
        PublishCardStatus(e.card);
        break;
    }
    case CardEvent::Kind::Departed:
        v.online = false;
        PublishCardStatus(e.card);
        break;
    }
}

void Bridge::OnConnected() {
    // A + matches exactly one topic level, so set topics with two and with three levels before
    // "set" need a filter each.
    link_.Subscribe(base_ + "+/+/set");
    link_.Subscribe(base_ + "+/+/+/set");
    link_.Publish(node_status_, "online", true);
    for (int card = 0; card < kCardCount; ++card) {
        if (!(config_.card_mask & (1u << card)))
            continue;
        CardView &v = views_[card];
        if (v.known)
            PublishDiscovery(card);
        if (v.has_settings)
            PublishSettings(card, nullptr);
        if (v.has_inputs) {
            // With the old state Feed would drop an unchanged value as inside the band. A fresh
            // one makes each analog and counter value go out at once; a held value is not lost, as
            // v.inputs already contains it.
            v.analog = {};
            v.counter = {};
            PublishInputs(card, nullptr, v.inputs_time);
        }
        // Sent for each served card, even one never seen, so that an "online" retained from an
        // earlier run is replaced.
        PublishCardStatus(card);
    }
}

void Bridge::OnMessage(const std::string &topic, const std::string &payload) {
    std::string why;
    const std::string shown = Printable(topic, 200);
    // Must come before the substr below, which throws when the topic is shorter than base_.
    if (topic.compare(0, base_.size(), base_) != 0) {
        Log(Level::Warning, "ignored %s: not one of our topics", shown.c_str());
        return;
    }
    auto target = ParseSetTopic(std::string_view(topic).substr(base_.size()), why);
    std::optional<CardCommand> command;
    if (target && !(config_.card_mask & (1u << target->card)))
        why = "card " + std::to_string(target->card) + " is not served here";
    else if (target)
        command = ParseSetPayload(*target, payload, config_.pwm_max, why);
    if (!command) {
        Log(Level::Warning, "ignored %s: %s", shown.c_str(), why.c_str());
        return;
    }
    if (!cards_.Submit(target->card, *command))
        Log(Level::Warning, "ignored %s: too many commands wait for card %d", shown.c_str(),
            target->card);
}

int Bridge::TimeoutMs(Clock::time_point now) const {
    Clock::duration best = Clock::duration::max();
    auto consider = [&](const Limited &l, int interval_ms) {
        if (l.held)
            best = std::min(best, l.last + std::chrono::milliseconds(interval_ms) - now);
    };
    for (const CardView &v : views_) {
        for (const Limited &l : v.analog)
            consider(l, config_.analog_interval_ms);
        for (const Limited &l : v.counter)
            consider(l, config_.counter_interval_ms);
    }
    if (best == Clock::duration::max())
        return -1;
    // Rounded up so that the caller does not wake too early: with 0.4 ms left, rounding down would
    // give 0 and make it spin until the value is due. An overdue value gives 0.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(best).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

void Bridge::Tick(Clock::time_point now) {
    static const Channel &analog = *FindChannel(ChannelId::AnalogIn);
    static const Channel &counter = *FindChannel(ChannelId::Counter);
    auto due = [&](int card, const Channel &ch, int i, Limited &l, int interval_ms) {
        if (!l.held || now < l.last + std::chrono::milliseconds(interval_ms))
            return;
        // Stamped with the time the value was fed in, while the next interval counts from this
        // send.
        PublishValue(card, ch, i, l.value, l.time);
        l.published = l.value;
        l.last = now;
        l.held = false;
    };
    for (int card = 0; card < kCardCount; ++card) {
        CardView &v = views_[card];
        for (int i = 0; i < analog.count; ++i)
            due(card, analog, i, v.analog[i], config_.analog_interval_ms);
        for (int i = 0; i < counter.count; ++i)
            due(card, counter, i, v.counter[i], config_.counter_interval_ms);
    }
}

void Bridge::PublishOffline() {
    for (int card = 0; card < kCardCount; ++card) {
        // A served card that never arrived was already reported offline by OnConnected.
        if (!views_[card].known)
            continue;
        views_[card].online = false;
        PublishCardStatus(card);
    }
    link_.Publish(node_status_, "offline", true);
}

} // namespace hidmqtt
