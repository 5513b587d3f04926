// A test fixture with an emulated card bus in the test process: the library
// talks to it over real sockets, and the test moves the card's inputs,
// injects reports and faults, and reads every report the card received.
#pragma once

#include "hidcard/hidcard.h"
#include "hidcardsim/sim_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hidtest {

using namespace std::chrono_literals;

inline std::string Hex(const std::vector<std::uint8_t> &bytes) {
    std::string s;
    char b[4];
    for (auto v : bytes) {
        snprintf(b, sizeof b, "%s%02x", s.empty() ? "" : " ", v);
        s += b;
    }
    return s;
}

inline std::string Hex(const std::uint8_t *bytes, std::size_t n) {
    return Hex(std::vector<std::uint8_t>(bytes, bytes + n));
}

// Counts of open descriptors and threads of this process.
inline int CountEntries(const char *dir) {
    int n = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}
inline int OpenDescriptors() {
    return CountEntries("/proc/self/fd");
}
inline int Threads() {
    return CountEntries("/proc/self/task");
}

// Milliseconds a call takes.
template <typename F> long long MillisOf(F f) {
    auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

class SimFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hidcard-sim-XXXXXX";
        dir_ = mkdtemp(tmpl);
        bus_ = std::make_unique<hidcardsim::SimBus>(dir_);
        setenv("HIDCARD_SIM_DIR", dir_.c_str(), 1);
        hidcard_exit();
        ASSERT_EQ(hidcard_init(), 0);
    }
    void TearDown() override {
        hidcard_exit();
        bus_.reset();
        std::filesystem::remove_all(dir_);
    }

    hidcardsim::SimBus &sim() { return *bus_; }

    // Adds a card to the bus once.
    void AddCard(int card) {
        if (!(added_ & (1u << card)))
            sim().AddCard(card);
        added_ |= 1u << card;
    }

    // Plugs a card in and opens it; the reports of the open are forgotten.
    void OpenCard(int card = 0) {
        AddCard(card);
        ASSERT_EQ(hidcard_open(card), 0) << hidcard_last_error();
        sim().ClearReceived(card);
    }

    // Opens a card that sends nothing on its own (the test injects reports),
    // with its raw ring empty and no status pending.
    void OpenQuietCard(int card = 0) {
        OpenCard(card);
        sim().SetFault(card, hidcardsim::Fault::NoStatus, true);
        // Every report sent before the marker is stored once the marker is.
        const std::uint8_t marker[16] = {0x55, 0xAA};
        sim().InjectReport(card, marker, sizeof marker);
        std::uint8_t r[16];
        do
            ASSERT_EQ(hidcard_recv_raw(card, r), 0) << hidcard_last_error();
        while (!(r[0] == 0x55 && r[1] == 0xAA));
        if (hidcard_poll(card) == 1) {
            ASSERT_EQ(hidcard_recv(card, nullptr), 0);
        }
    }

    // The reports the card received since the last call, as hex with the
    // report id first.  A marker report sent behind them proves that
    // everything sent before has arrived.
    std::vector<std::string> Sent(int card = 0) {
        static const std::uint8_t marker[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(hidcard_send_raw(card, marker), 0) << hidcard_last_error();
        std::vector<std::string> out;
        for (int tries = 0; tries < 200; ++tries) {
            auto got = sim().Received(card);
            if (!got.empty() && got.back().size() == 9 && got.back()[1] == 0xEE) {
                got.pop_back();
                for (const auto &r : got)
                    out.push_back(Hex(r));
                sim().ClearReceived(card);
                return out;
            }
            sim().WaitReceived(card, got.size() + 1, 50ms);
        }
        ADD_FAILURE() << "the marker report never reached the card";
        return out;
    }

    std::string dir_;
    unsigned added_ = 0;
    std::unique_ptr<hidcardsim::SimBus> bus_;
};

} // namespace hidtest
