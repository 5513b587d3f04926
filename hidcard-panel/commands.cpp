/*
 * Turns a JSON command body into a checked Command. ParseCommand finds the row of kOps named by
 * "op" and hands that row's bounds to Integer for each member the op takes. Limits walks the same
 * rows to build its JSON, so a range changed in the table changes both results together.
 */
#include "commands.h"

#include <nlohmann/json.hpp>

namespace panel {

namespace {

struct OpEntry {
    const char *name;
    Op op;
    int count; // indexes 0..count-1; 0: the command takes no index
    bool takesValue;
    int min, max;
};

// A count is one past the highest index: 5 for debounce accepts 0..4. Where takesValue is false,
// min and max are not checked by ParseCommand.
constexpr OpEntry kOps[] = {
    {"digital_out", Op::DigitalOut, 8, true, 0, 1},
    {"pwm_out", Op::PwmOut, 2, true, 0, 1023},
    {"digital_mode", Op::DigitalMode, 8, true, 0, 3},
    {"pwm_mode", Op::PwmMode, 2, true, 0, 3},
    {"min_interval", Op::MinInterval, 0, true, 10, 50000},
    {"max_interval", Op::MaxInterval, 0, true, 10, 50000},
    {"debounce", Op::Debounce, 5, true, 0, 50000},
    {"reset_counter", Op::ResetCounter, 5, false, 0, 0},
    {"reset_card", Op::ResetCard, 0, false, 0, 0},
};

// An integer member of o within lo..hi, or the reason why not.
std::string Integer(const nlohmann::json &o, const char *key, int lo, int hi, int &out) {
    const auto it = o.find(key);
    if (it == o.end())
        return std::string("\"") + key + "\" is missing";
    // A number written with a fraction fails here even when it is whole, such as 1.0, and so does
    // the string "1".
    if (!it->is_number_integer())
        return std::string("\"") + key + "\" must be a whole number";
    // The range test comes before the narrowing to int; otherwise 4294967297 could turn into 1 and
    // pass as valid.
    const auto v = it->get<long long>();
    if (v < lo || v > hi)
        return std::string("\"") + key + "\" must be " + std::to_string(lo) + ".." +
               std::to_string(hi) + ", not " + std::to_string(v);
    out = static_cast<int>(v);
    return {};
}

} // namespace

std::string ParseCommand(const std::string &body, Command &c) {
    // With exceptions switched off, malformed text gives a discarded value, which the next test
    // turns into an ordinary error.
    const nlohmann::json o = nlohmann::json::parse(body, nullptr, false);
    if (o.is_discarded() || !o.is_object())
        return "a command is a JSON object";
    const auto op = o.find("op");
    if (op == o.end() || !op->is_string())
        return "\"op\" is missing";
    const OpEntry *entry = nullptr;
    for (const OpEntry &s : kOps)
        if (op->get_ref<const std::string &>() == s.name)
            entry = &s;
    if (!entry)
        return "unknown op \"" + op->get<std::string>() + "\"";
    // Built in a local so that c keeps its old contents on any error. Each later check runs only
    // while why is empty, so the first failure is the one reported. An index or value the op
    // doesn't take is ignored and stays 0.
    Command parsed;
    parsed.op = entry->op;
    std::string why = Integer(o, "card", 0, 3, parsed.card);
    if (why.empty() && entry->count > 0)
        why = Integer(o, "index", 0, entry->count - 1, parsed.index);
    if (why.empty() && entry->takesValue)
        why = Integer(o, "value", entry->min, entry->max, parsed.value);
    if (!why.empty())
        return std::string(entry->name) + ": " + why;
    c = parsed;
    return {};
}

nlohmann::json Limits() {
    nlohmann::json out = nlohmann::json::object();
    for (const OpEntry &s : kOps)
        out[s.name] = {{"count", s.count}, {"value", s.takesValue}, {"min", s.min}, {"max", s.max}};
    return out;
}

} // namespace panel
