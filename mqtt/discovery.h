// Home Assistant MQTT discovery: one device per card, an entity per value
// (binary sensors for the digital inputs, sensors for the analog inputs and
// counters, a reset button per counter, switches for the digital outputs,
// numbers for the PWM outputs and for the settings).
#pragma once

#include "config.h"

#include <functional>
#include <string>

namespace hidmqtt {

// Calls publish(topic, payload) for every discovery message of a card.
void DiscoveryMessages(
    const Config &config, int card,
    const std::function<void(const std::string &, const std::string &)> &publish);

} // namespace hidmqtt
