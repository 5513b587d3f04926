// An emulated card 0 served in-process, and hidcardcmd running against it.
#ifndef TESTS_CMD_SIM_SESSION_H
#define TESTS_CMD_SIM_SESSION_H

#include "child.h"
#include "hidcardsim/sim_bus.h"

#include <gtest/gtest.h>
#include <memory>

namespace cmdtest {

class SimCardTest : public ::testing::Test {
  protected:
    SimCardTest() : bus(dir.path()) { bus.AddCard(0); }

    Result run(const std::vector<std::string> &args, const std::string &input = "") {
        return runCmd(args, dir.path(), input);
    }

    // The interactive mode, once its monitor has printed the card's first
    // status (so the library holds the card's inputs by then).
    std::unique_ptr<Child> interactive(std::vector<std::string> args = {},
                                       std::string *firstStatus = nullptr) {
        auto child = std::make_unique<Child>(ChildSetup{std::move(args), dir.path()});
        auto first = child->line();
        EXPECT_TRUE(first && first->starts_with("STAT ")) << first.value_or("(no line)");
        if (firstStatus != nullptr && first)
            *firstStatus = *first;
        return child;
    }

    // The next line that is not a monitor line.
    static std::optional<std::string> reply(Child &child) {
        auto lines = child.linesUntil([](const std::string &l) { return !l.starts_with("STAT "); });
        if (!lines)
            return std::nullopt;
        return lines->back();
    }

    static std::string ask(Child &child, const std::string &command) {
        child.write(command + "\n");
        return reply(child).value_or("(no reply)");
    }

    TempDir dir;
    hidcardsim::SimBus bus;
};

} // namespace cmdtest

#endif
