/*
 * Turns a table of entities into JSON discovery messages for one card and hands each to the
 * caller's publish function. The table says how a channel is shown; the channel's own entry,
 * looked up by id, supplies its name, count, range and whether it can be set. Each row is repeated
 * for the indexes of its channel and then given the fields its component needs. No state is kept
 * between calls, so ids and topics depend only on the settings, the card and the channel table.
 */
#include "discovery.h"

#include "channels.h"

#include <nlohmann/json.hpp>

namespace hidmqtt {
namespace {

using nlohmann::json;

// Discovery ids allow letters, digits, '_' and '-'.
std::string IdPart(const std::string &s) {
    // One '_' replaces each unsuitable byte, so "pi.lan" becomes "pi_lan". The cast matters for
    // bytes above 0x7f, which could otherwise reach isalnum as negative values.
    std::string out = s;
    for (char &c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            c = '_';
    return out;
}

struct Entity {
    ChannelId channel;
    const char *component;
    const char *label; // name of the entity, %d: index
    bool config_category;
};

// A channel may have more than one row, as Counter does. Labels without %d are fine, since
// snprintf ignores the surplus index.
const Entity kEntities[] = {
    {ChannelId::DigitalIn, "binary_sensor", "Digital input %d", false},
    {ChannelId::AnalogIn, "sensor", "Analog input %d", false},
    {ChannelId::Counter, "sensor", "Counter %d", false},
    {ChannelId::Counter, "button", "Reset counter %d", false},
    {ChannelId::DigitalOut, "switch", "Digital output %d", false},
    {ChannelId::PwmOut, "number", "PWM output %d", false},
    {ChannelId::DigitalMode, "number", "Digital output %d mode", true},
    {ChannelId::PwmMode, "number", "PWM output %d mode", true},
    {ChannelId::Debounce, "number", "Counter %d debounce time", true},
    {ChannelId::MinInterval, "number", "Minimum report interval", true},
    {ChannelId::MaxInterval, "number", "Maximum report interval", true},
};

// Each id used in kEntities needs an entry in Channels(); without one the entity would take the
// first channel's name and range.
const Channel &ChannelOf(ChannelId id) {
    size_t n;
    const Channel *all = Channels(n);
    for (size_t i = 0; i < n; ++i)
        if (all[i].id == id)
            return all[i];
    return all[0];
}

} // namespace

void DiscoveryMessages(
    const Config &config, int card,
    const std::function<void(const std::string &, const std::string &)> &publish) {
    const std::string base = config.prefix + "/" + config.node + "/";
    // Ids use the cleaned node name, while the topics keep it exactly as configured.
    const std::string device_id = "hidcard_" + IdPart(config.node) + "_card" + std::to_string(card);
    const json device = {
        {"identifiers", {device_id}},
        {"name", "hidcard " + config.node + " card " + std::to_string(card)},
        {"manufacturer", "Velleman"},
        {"model", "K8055 (hidcard)"},
    };
    // With availability_mode "all" an entity shows as available only while both the daemon and its
    // card are online.
    const json availability = {{{"topic", base + "status"}},
                               {{"topic", base + "card" + std::to_string(card) + "/status"}}};
    for (const Entity &e : kEntities) {
        const Channel &ch = ChannelOf(e.channel);
        const std::string component = e.component;
        // A count of 0 marks a single value without an index: it still gets one round, and its
        // object name has no "_0".
        for (int i = 0; i < std::max(ch.count, 1); ++i) {
            const std::string value_topic = base + ChannelTopic(card, ch, i);
            // The "_reset" ending keeps a counter's button from sharing a unique_id with its
            // sensor.
            const std::string object = std::string(ch.name) +
                                       (ch.count ? "_" + std::to_string(i) : "") +
                                       (component == "button" ? "_reset" : "");
            char label[64];
            std::snprintf(label, sizeof label, e.label, i);
            json j = {
                {"name", label},
                {"unique_id", device_id + "_" + object},
                {"object_id", device_id + "_" + object},
                {"availability", availability},
                {"availability_mode", "all"},
                {"device", device},
            };
            if (component != "button") {
                j["state_topic"] = value_topic;
                j["value_template"] = "{{ value_json.value }}";
            }
            if (ch.settable)
                j["command_topic"] = value_topic + "/set";
            if (e.config_category)
                j["entity_category"] = "config";
            if (component == "binary_sensor") {
                j["payload_on"] = "1";
                j["payload_off"] = "0";
            } else if (component == "switch") {
                // The payload pair is what the switch sends, the state pair what it compares the
                // reported value with.
                j["payload_on"] = "1";
                j["payload_off"] = "0";
                j["state_on"] = "1";
                j["state_off"] = "0";
            } else if (component == "sensor") {
                // With "total_increasing" a drop in the count is taken as a reset, not as a
                // negative amount.
                j["state_class"] =
                    e.channel == ChannelId::Counter ? "total_increasing" : "measurement";
            } else if (component == "button") {
                j["payload_press"] = "0";
            } else if (component == "number") {
                j["min"] = ch.min;
                // The PWM limit comes from the settings; the other numbers use the channel's own
                // maximum.
                j["max"] = e.channel == ChannelId::PwmOut ? config.pwm_max : ch.max;
                j["step"] = 1;
                j["mode"] = e.channel == ChannelId::PwmOut ? "slider" : "box";
            }
            publish(config.discovery_prefix + "/" + component + "/" + device_id + "/" + object +
                        "/config",
                    j.dump());
        }
    }
}

} // namespace hidmqtt
