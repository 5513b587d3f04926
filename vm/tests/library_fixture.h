// The fixture of the library's suites on the real HID stack: card 0 of the
// emulator's card model plugged in through uhid, and the library started
// afresh (with the sim bus off) for every test.
#pragma once

#include "hidcard/hidcard.h"
#include "hidcardsim/uhid_transport.h"
#include "test_card.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vmtest {

class UhidLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("HIDCARD_SIM_DIR");
        cards.AddCard(0);
        ASSERT_FALSE(FindHidraw(0).empty()) << "card 0 got no hidraw node";
        hidcard_exit();
        ASSERT_EQ(hidcard_init(), 0) << hidcard_last_error();
    }
    void TearDown() override { hidcard_exit(); }

    hidcardsim::UhidTransport cards;
};

} // namespace vmtest
