/*
 * Turns set messages into card commands and card state into topic values, both steered by one
 * constant table. An incoming topic goes through ParseSetTopic, which yields the card, the table
 * row and the index; ParseSetPayload then checks the text against that row and builds the command.
 * In the other direction ChannelValue picks a value out of the reported state and ChannelTopic
 * names it. No state is kept between calls, and a refused message comes back empty with the reason
 * in why.
 */
#include "channels.h"

#include "log.h"

#include <charconv>

namespace hidmqtt {
namespace {

using Op = CardCommand::Op;

// The op of digital_in and analog_in is a filler: ParseSetTopic refuses rows that are not
// settable, so it reaches no command.
constexpr Channel kChannels[] = {
    {ChannelId::DigitalIn, "digital_in", 5, true, false, 0, 1, Op::DigitalOut},
    {ChannelId::AnalogIn, "analog_in", 2, false, false, 0, 0, Op::DigitalOut},
    {ChannelId::Counter, "counter", 5, false, true, 0, 65535, Op::CounterLoad},
    {ChannelId::DigitalOut, "digital_out", 8, true, true, 0, 1, Op::DigitalOut},
    {ChannelId::PwmOut, "pwm_out", 2, false, true, 0, 65535, Op::PwmOut},
    {ChannelId::DigitalMode, "digital_mode", 8, false, true, 0, 3, Op::DigitalMode},
    {ChannelId::PwmMode, "pwm_mode", 2, false, true, 0, 3, Op::PwmMode},
    {ChannelId::Debounce, "debounce", 5, false, true, 0, 65535, Op::Debounce},
    {ChannelId::MinInterval, "min_interval", 0, false, true, 10, 50000, Op::MinInterval},
    {ChannelId::MaxInterval, "max_interval", 0, false, true, 10, 50000, Op::MaxInterval},
};

// At most nine characters, so the number fits an int. from_chars would accept a minus sign, hence
// the look at s[0]. value can change even when the result is false: "12x" leaves 12 in it.
bool ParseUnsigned(std::string_view s, int &value) {
    if (s.empty() || s.size() > 9)
        return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() && s[0] != '-' && s[0] != '+';
}

std::optional<int> ParseBoolean(std::string_view s) {
    static constexpr std::string_view kOn[] = {"1", "ON", "on", "true"};
    static constexpr std::string_view kOff[] = {"0", "OFF", "off", "false"};
    for (auto w : kOn)
        if (s == w)
            return 1;
    for (auto w : kOff)
        if (s == w)
            return 0;
    return std::nullopt;
}

} // namespace

const Channel *Channels(size_t &count) {
    count = std::size(kChannels);
    return kChannels;
}

// index is used unchecked and must lie below the channel's count; channels without an index ignore
// it. With in.digital 0x12, index 4 gives 1 and index 0 gives 0.
int ChannelValue(ChannelId id, int index, const CardInputs &in, const CardSettings &s) {
    switch (id) {
    case ChannelId::DigitalIn:
        return (in.digital >> index) & 1;
    case ChannelId::AnalogIn:
        return in.analog[index] & 0x3ff; // 10 significant bits
    case ChannelId::Counter:
        return in.counter[index];
    case ChannelId::DigitalOut:
        return (s.digital_out >> index) & 1;
    case ChannelId::PwmOut:
        return s.pwm[index];
    case ChannelId::DigitalMode:
        return s.digital_mode[index];
    case ChannelId::PwmMode:
        return s.pwm_mode[index];
    case ChannelId::Debounce:
        return s.debounce[index];
    case ChannelId::MinInterval:
        return s.min_interval;
    case ChannelId::MaxInterval:
        return s.max_interval;
    }
    return 0;
}

std::optional<SetTarget> ParseSetTopic(std::string_view rest, std::string &why) {
    constexpr std::string_view kSet = "/set";
    if (rest.size() < kSet.size() || rest.substr(rest.size() - kSet.size()) != kSet ||
        rest.substr(0, 4) != "card" || rest.size() < 6 || rest[4] < '0' || rest[4] > '3' ||
        rest[5] != '/') {
        why = "not a set topic of a card";
        return std::nullopt;
    }
    SetTarget t{rest[4] - '0', nullptr, 0};
    // "card2/pwm_out/1/set" leaves "pwm_out/1". In "card0/set" one slash serves both checks above,
    // and path comes out as "set", which is no channel name.
    std::string_view path = rest.substr(6, rest.size() - 6 - kSet.size());
    std::string_view name = path.substr(0, path.find('/'));
    for (const Channel &c : kChannels)
        if (name == c.name)
            t.channel = &c;
    if (t.channel == nullptr || !t.channel->settable) {
        why = "no settable value \"" + std::string(name) + "\"";
        return std::nullopt;
    }
    if (t.channel->count == 0) {
        if (path.size() != name.size()) {
            why = std::string(name) + " takes no index";
            return std::nullopt;
        }
        return t;
    }
    // A missing index becomes empty text, which ParseUnsigned refuses, as it does the "1/2" of
    // "pwm_out/1/2".
    std::string_view index = path.size() > name.size() ? path.substr(name.size() + 1) : "";
    if (!ParseUnsigned(index, t.index) || t.index >= t.channel->count) {
        why = "index must be 0.." + std::to_string(t.channel->count - 1);
        return std::nullopt;
    }
    return t;
}

std::optional<CardCommand> ParseSetPayload(const SetTarget &t, std::string_view payload,
                                           int pwm_max, std::string &why) {
    const Channel &c = *t.channel;
    int value = 0;
    if (c.boolean) {
        auto b = ParseBoolean(payload);
        if (!b) {
            why = "payload \"" + Printable(payload, 64) + "\" is not 0, 1, ON, OFF, true or false";
            return std::nullopt;
        }
        value = *b;
    } else {
        // With pwm_max 1000 a PWM payload of 1001 is refused, although the table row allows 65535.
        int max = c.id == ChannelId::PwmOut ? pwm_max : c.max;
        if (!ParseUnsigned(payload, value) || value < c.min || value > max) {
            why = "payload \"" + Printable(payload, 64) + "\" is not a number " +
                  std::to_string(c.min) + ".." + std::to_string(max);
            return std::nullopt;
        }
    }
    return CardCommand{c.op, t.index, value};
}

std::string ChannelTopic(int card, const Channel &channel, int index) {
    std::string topic = "card" + std::to_string(card) + "/" + channel.name;
    if (channel.count > 0)
        topic += "/" + std::to_string(index);
    return topic;
}

} // namespace hidmqtt
