// What the daemon knows about each card, and how that reaches the broker:
// card events become retained value messages (digital values on change,
// analog values past a deadband and at most at a set rate, counters on
// change at most at a set rate), set messages become card commands after
// their topic and payload are checked, and a new connection gets the whole
// state again.
#pragma once

#include "card_source.h"
#include "channels.h"
#include "config.h"
#include "mqtt_link.h"

#include <array>
#include <string>

namespace hidmqtt {

class Bridge {
  public:
    Bridge(const Config &config, MqttLink &link, CardSource &cards);

    void OnCardEvent(const CardEvent &event);
    void OnConnected();
    void OnMessage(const std::string &topic, const std::string &payload);
    // Milliseconds until a held-back value is due (-1: none), and sending it.
    int TimeoutMs(Clock::time_point now) const;
    void Tick(Clock::time_point now);
    // Before a clean end: every card and the node say offline.
    void PublishOffline();

    const std::string &NodeStatusTopic() const { return node_status_; }

  private:
    // A value sent at most every interval and only past a deadband; a value
    // held back goes out when its interval is over.
    struct Limited {
        int published = -1;
        Clock::time_point last{};
        bool held = false;
        int value = 0;
        Clock::time_point time{};
    };
    struct CardView {
        bool known = false; // has been open at least once
        bool online = false;
        bool has_inputs = false;
        bool has_settings = false;
        CardInputs inputs;
        CardSettings settings;
        Clock::time_point inputs_time{}, settings_time{};
        std::array<Limited, 2> analog;
        std::array<Limited, 5> counter;
    };

    void PublishValue(int card, const Channel &channel, int index, int value,
                      Clock::time_point time);
    void PublishCardStatus(int card);
    void PublishDiscovery(int card);
    void PublishSettings(int card, const CardSettings *previous);
    void PublishInputs(int card, const CardInputs *previous, Clock::time_point time);
    void Feed(int card, const Channel &channel, int index, Limited &limit, int value,
              Clock::time_point time, int deadband, Clock::duration interval);

    const Config &config_;
    MqttLink &link_;
    CardSource &cards_;
    const std::string base_; // PREFIX/NODE/
    const std::string node_status_;
    std::array<CardView, kCardCount> views_;
    std::string topic_, payload_; // reused buffers
};

} // namespace hidmqtt
