// The daemon's settings: built-in defaults, then the TOML file, then the
// command-line overrides, then checks and derived values.  Secrets come
// from the file (password) or a file of their own (password_file), never
// from the command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hidmqtt {

struct Config {
    // [mqtt]
    std::string host = "localhost";
    int port = 0;               // 0: 1883, or 8883 with TLS
    std::string protocol = "5"; // "5" or "3.1.1"
    std::string client_id;      // empty: hidcard-mqtt-NODE
    std::string username;
    std::string password;
    std::string password_file;
    int keepalive = 30;
    int qos = 1;
    bool tls = false;
    std::string ca_file;
    std::string ca_path;
    std::string cert_file;
    std::string key_file;
    int reconnect_min = 1;  // seconds
    int reconnect_max = 60; // seconds
    int max_inflight = 64;  // messages handed to the broker and not yet acknowledged
    // [topics]
    std::string prefix = "hidcard";
    std::string node; // empty: the host name up to its first dot
    // [cards]
    std::string cards = "0,1,2,3";
    int presence_interval_ms = 1000; // retry of a card plugged in that does not open or failed
    // [inputs]
    int analog_deadband = 2;
    int analog_interval_ms = 200;
    int counter_interval_ms = 1000;
    // [outputs]
    int pwm_max = 1023;
    // [homeassistant]
    bool discovery = true;
    std::string discovery_prefix = "homeassistant";

    // Derived by LoadConfig.
    int protocol_version = 5; // 5 or 311
    unsigned card_mask = 0xF; // bit n: card n
    bool verbose = false;
};

// "section.key" and the text given on the command line.
using Override = std::pair<std::string, std::string>;

struct ConfigSource {
    std::string path;           // empty: built-in defaults only
    bool path_optional = false; // a missing file at path means defaults
    std::vector<Override> overrides;
    bool verbose = false;
};

// Fills config from source.  On failure returns false with a message that
// names the file, the line or the key, and what is wrong.
bool LoadConfig(const ConfigSource &source, Config &config, std::string &error);

// The settings as TOML, the password left out (for --check).
std::string DescribeConfig(const Config &config);

} // namespace hidmqtt
