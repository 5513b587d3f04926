// The commands the page sends, with the valid range of each value: one
// table, checked here on the server and handed to the page (Limits), so both
// sides enforce the same ranges.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace panel {

enum class Op {
    DigitalOut,   // index 0..7, value 0..1
    PwmOut,       // index 0..1, value 0..1023
    DigitalMode,  // index 0..7, value 0..3
    PwmMode,      // index 0..1, value 0..3
    MinInterval,  // value 10..50000 (units of 100 us)
    MaxInterval,  // value 10..50000
    Debounce,     // index 0..4, value 0..50000
    ResetCounter, // index 0..4: the counter is set to 0
    ResetCard,    // outputs off, modes 0, intervals 10/100, counters 0
};

struct Command {
    int card = 0;
    Op op = Op::DigitalOut;
    int index = 0;
    int value = 0;
};

// Reads a command from the page's JSON body, {"card":0,"op":"digital_out",
// "index":3,"value":1}.  Returns "" and fills c, or says what is wrong.
std::string ParseCommand(const std::string &body, Command &c);

// The table as JSON for the page: {"digital_out":{"count":8,"value":true,
// "min":0,"max":1},...} (count 0: no index; value false: no value).
nlohmann::json Limits();

} // namespace panel
