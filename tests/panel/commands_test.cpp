// The page's commands as the server reads them: every op, its index and
// value ranges, and malformed bodies.
#include "commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using panel::Command;
using panel::Op;
using panel::ParseCommand;

// Runs tables of JSON bodies through ParseCommand, where an empty answer means accepted and other
// text is the reason for refusal. Accepted bodies must fill the command, and refused ones must
// leave it as it was. The last test feeds the limits published for the page back into the parser,
// so the two cannot drift apart unnoticed.
TEST(PanelCommands, ValidCommandsAtTheEdgesOfTheirRanges) {
    struct Case {
        const char *body;
        Op op;
        int card, index, value;
    };
    // Fields an op does not use need not be sent and come out as 0, as with the index of
    // min_interval. They are not checked either: reset_card is accepted with index 99 and value
    // -5, and both read as 0.
    const Case cases[] = {
        {R"({"card":3,"op":"digital_out","index":7,"value":1})", Op::DigitalOut, 3, 7, 1},
        {R"({"card":0,"op":"pwm_out","index":1,"value":1023})", Op::PwmOut, 0, 1, 1023},
        {R"({"card":1,"op":"digital_mode","index":0,"value":3})", Op::DigitalMode, 1, 0, 3},
        {R"({"card":1,"op":"pwm_mode","index":1,"value":0})", Op::PwmMode, 1, 1, 0},
        {R"({"card":2,"op":"min_interval","value":10})", Op::MinInterval, 2, 0, 10},
        {R"({"card":2,"op":"max_interval","value":50000})", Op::MaxInterval, 2, 0, 50000},
        {R"({"card":0,"op":"debounce","index":4,"value":50000})", Op::Debounce, 0, 4, 50000},
        {R"({"card":0,"op":"reset_counter","index":4})", Op::ResetCounter, 0, 4, 0},
        {R"({"card":0,"op":"reset_card","index":99,"value":-5})", Op::ResetCard, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Command cmd;
        EXPECT_EQ(ParseCommand(c.body, cmd), "") << c.body;
        EXPECT_EQ(cmd.op, c.op) << c.body;
        EXPECT_EQ(cmd.card, c.card) << c.body;
        EXPECT_EQ(cmd.index, c.index) << c.body;
        EXPECT_EQ(cmd.value, c.value) << c.body;
    }
}

TEST(PanelCommands, RefusedWithAReasonAndCommandLeftAlone) {
    struct Case {
        const char *body, *reason;
    };
    // Several bodies lie one step past an edge, such as 9 below 10 and 1024 above 1023. 4294967296
    // is 2 to the 32nd and would become a valid 0 if it were cut to 32 bits before the range
    // check. The text "1" and the fraction 1.5 must be refused, not converted.
    const Case cases[] = {
        {R"({"card":0,"op":"min_interval","value":9})", "\"value\" must be 10..50000, not 9"},
        {R"({"card":0,"op":"max_interval","value":50001})", "must be 10..50000"},
        {R"({"card":0,"op":"pwm_out","index":0,"value":1024})", "must be 0..1023"},
        {R"({"card":0,"op":"digital_out","index":8,"value":1})", "\"index\" must be 0..7"},
        {R"({"card":0,"op":"digital_out","index":-1,"value":1})", "\"index\" must be 0..7"},
        {R"({"card":0,"op":"digital_mode","index":0,"value":4})", "must be 0..3"},
        {R"({"card":0,"op":"debounce","index":5,"value":1})", "\"index\" must be 0..4"},
        {R"({"card":4,"op":"reset_card"})", "\"card\" must be 0..3"},
        {R"({"card":0,"op":"digital_out","index":0,"value":"1"})", "must be a whole number"},
        {R"({"card":0,"op":"digital_out","index":0,"value":1.5})", "must be a whole number"},
        {R"({"card":0,"op":"pwm_out","index":0,"value":4294967296})", "must be 0..1023"},
        {R"({"card":0,"op":"pwm_out","index":0})", "\"value\" is missing"},
        {R"({"op":"reset_card"})", "\"card\" is missing"},
        {R"({"card":0,"op":"rm -rf"})", "unknown op"},
        {R"({"card":0})", "\"op\" is missing"},
        {R"([1,2])", "a command is a JSON object"},
        {R"({"card":0,)", "a command is a JSON object"},
        {"", "a command is a JSON object"},
    };
    for (const Case &c : cases) {
        Command cmd;
        // No body in the table holds card 2 or value 77, so a parser that stored fields before
        // finding the fault would be caught.
        cmd.card = 2;
        cmd.value = 77;
        const std::string why = ParseCommand(c.body, cmd);
        // The reason is looked for inside the answer, so a row may give just the part that
        // matters.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.body << ": " << why;
        EXPECT_EQ(cmd.card, 2) << c.body;
        EXPECT_EQ(cmd.value, 77) << c.body;
    }
}

TEST(PanelCommands, LimitsForThePageMatchWhatTheServerTakes) {
    const nlohmann::json limits = panel::Limits();
    for (const auto &[op, l] : limits.items()) {
        // Ops that take no value have no edges to try.
        if (!l["value"])
            continue;
        // The highest valid index is one below the count, so a count of 8 gives 7. A count of 0
        // gives index 0.
        const int index = l["count"].get<int>() > 0 ? l["count"].get<int>() - 1 : 0;
        // With 0 the body holds the limit itself and must be accepted; with 1 it lies one step
        // outside and must be refused. For a range of 0..1023 that tries 1023 and 0, then 1024 and
        // -1.
        for (const int delta : {0, 1}) {
            nlohmann::json body = {{"card", 0}, {"op", op}, {"index", index}};
            body["value"] = l["max"].get<int>() + delta;
            Command cmd;
            EXPECT_EQ(ParseCommand(body.dump(), cmd).empty(), delta == 0) << body.dump();
            body["value"] = l["min"].get<int>() - delta;
            EXPECT_EQ(ParseCommand(body.dump(), cmd).empty(), delta == 0) << body.dump();
        }
    }
}

} // namespace
