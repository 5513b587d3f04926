// The topic scheme: every value of a card is one channel of a table, with
// its topic name, how many there are, whether it can be set, and the range
// a set message must keep.
//
//   PREFIX/NODE/status                     online | offline (retained, last will)
//   PREFIX/NODE/cardN/status               online | offline (retained)
//   PREFIX/NODE/cardN/CHANNEL/INDEX        {"value":V,"time":"ISO 8601 UTC"} (retained)
//   PREFIX/NODE/cardN/CHANNEL              the same, for channels without index
//   .../set                                a command: the value as plain text
#pragma once

#include "card_source.h"

#include <optional>
#include <string>
#include <string_view>

namespace hidmqtt {

enum class ChannelId {
    DigitalIn,
    AnalogIn,
    Counter,
    DigitalOut,
    PwmOut,
    DigitalMode,
    PwmMode,
    Debounce,
    MinInterval,
    MaxInterval,
};

struct Channel {
    ChannelId id;
    const char *name; // topic level
    int count;        // 0: one value, no index level
    bool boolean;     // set messages: 0/1, ON/OFF, on/off, true/false
    bool settable;
    int min, max;       // range of a set value (PwmOut: max from the settings)
    CardCommand::Op op; // the command a set message becomes
};

// All channels, in the order their topics are published.
const Channel *Channels(size_t &count);

// The value of a channel from what the card reported.
int ChannelValue(ChannelId id, int index, const CardInputs &in, const CardSettings &s);

// A set message, taken apart: "cardN/CHANNEL[/INDEX]/set" (the part of the
// topic after PREFIX/NODE/).
struct SetTarget {
    int card;
    const Channel *channel;
    int index;
};
// Empty with a reason when the topic names no settable value.
std::optional<SetTarget> ParseSetTopic(std::string_view rest, std::string &why);
// The command a payload asks for, or empty with a reason (range checked;
// pwm_max bounds PWM values).
std::optional<CardCommand> ParseSetPayload(const SetTarget &target, std::string_view payload,
                                           int pwm_max, std::string &why);

// "card2/pwm_out/1" or "card0/min_interval": the part of a value's topic
// after PREFIX/NODE/.
std::string ChannelTopic(int card, const Channel &channel, int index);

} // namespace hidmqtt
