// One emulated card in the fuzzer's own process, served in a private
// directory and opened through the library, as a program would.  Anything
// unexpected ends the run with a message: a fuzzer reports what it finds by
// crashing.
#pragma once

#include "fuzz_check.h"
#include "hidcard/hidcard.h"
#include "hidcardsim/sim_bus.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace hidfuzz {

class FuzzCard {
  public:
    static constexpr int kCard = 0;

    // silent: the card sends no status report of its own, only answers.
    explicit FuzzCard(bool silent) {
        char tmpl[] = "/tmp/hidcard-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(tmpl) != nullptr, "no temporary directory");
        dir_ = tmpl;
        bus_ = std::make_unique<hidcardsim::SimBus>(dir_);
        bus_->AddCard(kCard);
        if (silent)
            bus_->SetFault(kCard, hidcardsim::Fault::NoStatus, true);
        setenv("HIDCARD_SIM_DIR", dir_.c_str(), 1);
        FUZZ_CHECK(hidcard_init() == 0, "%s", hidcard_last_error());
    }
    ~FuzzCard() {
        hidcard_exit();
        bus_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    hidcardsim::SimBus &sim() { return *bus_; }

    // The card open and usable: a card that failed is closed and opened again.
    void EnsureUsable() {
        if (hidcard_poll(kCard) >= 0)
            return;
        hidcard_close(kCard);
        FUZZ_CHECK(hidcard_open(kCard) == 0, "%s", hidcard_last_error());
    }

  private:
    std::string dir_;
    std::unique_ptr<hidcardsim::SimBus> bus_;
};

} // namespace hidfuzz
