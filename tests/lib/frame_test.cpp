// Library frame: init and exit rules, the card check, the last-error text.
#include "hidcard/hidcard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "hidcard/error.h"

namespace {

// Calls the library's C functions and compares each return value with the last-error text, which
// is read straight after a failing call because the next failure replaces it. Initialisation is
// shared by the whole process, so the fixture exits the library before and after each test, and a
// test that needs it initialised does so itself. With no card on the bus, opens fail and the
// checks concern only what comes before a device is used. The ErrorText test needs no fixture, as
// it calls the error functions directly.
class Frame : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty sim bus: no card is ever present.
        setenv("HIDCARD_SIM_DIR", "/nonexistent-hidcard-test-dir", 1);
        hidcard_exit();
    }
    void TearDown() override { hidcard_exit(); }
};

TEST_F(Frame, CardCheckInitialisesAndNamesTheCard) {
    // A getter before init initialises the library and fails "not open".
    EXPECT_EQ(hidcard_get_counter(2, 0), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 2 not open");
    // Init refuses a second call, so this -1 proves that the getter above did the initialising.
    EXPECT_EQ(hidcard_init(), -1);
    EXPECT_STREQ(hidcard_last_error(), "hidcard already initialized");
}

TEST_F(Frame, InvalidCardNumbersAreRefusedBeforeAnythingElse) {
    const struct {
        int32_t card;
        const char *message;
    } cases[] = {{4, "Invalid K8055 card number 4"},
                 {-1, "Invalid K8055 card number -1"},
                 {INT32_MIN, "Invalid K8055 card number -2147483648"}};
    for (const auto &c : cases) {
        // The text must name the card, so its number is checked before input 99 and before the
        // library's state, which is uninitialised here.
        EXPECT_EQ(hidcard_get_digital_in(c.card, 99), -1);
        EXPECT_STREQ(hidcard_last_error(), c.message);
        EXPECT_EQ(hidcard_recv(c.card, nullptr), -1);
        EXPECT_STREQ(hidcard_last_error(), c.message);
        EXPECT_EQ(hidcard_close(c.card), -1);
        EXPECT_STREQ(hidcard_last_error(), c.message);
    }
}

TEST_F(Frame, OpenAndPresenceNeedAnInitialisedLibrary) {
    EXPECT_EQ(hidcard_open(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "hidcard not initialized");
    EXPECT_EQ(hidcard_card_present(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "hidcard not initialized");
    // Neither initialised it.
    EXPECT_EQ(hidcard_init(), 0);
    EXPECT_EQ(hidcard_open(4), -1);
    EXPECT_STREQ(hidcard_last_error(), "Invalid K8055 card number 4");
    EXPECT_EQ(hidcard_open(1), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 1 not present");
    EXPECT_EQ(hidcard_card_present(1), 0);
    // Unlike open, the presence query treats an out-of-range number as an absent card: 0, not -1.
    EXPECT_EQ(hidcard_card_present(4), 0);
}

TEST_F(Frame, ExitIsHarmlessWhenUninitialisedAndAllowsInitAgain) {
    EXPECT_EQ(hidcard_exit(), 0);
    EXPECT_EQ(hidcard_init(), 0);
    EXPECT_EQ(hidcard_exit(), 0);
    EXPECT_EQ(hidcard_init(), 0);
    EXPECT_EQ(hidcard_exit(), 0);
    // After exit a getter initialises again.
    EXPECT_EQ(hidcard_get_auto_flush(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 not open");
    EXPECT_EQ(hidcard_init(), -1);
}

TEST_F(Frame, LastErrorIsKeptUntilTheNextFailureAndPerThread) {
    EXPECT_EQ(hidcard_init(), 0);
    EXPECT_EQ(hidcard_get_counter(3, 0), -1);
    EXPECT_EQ(hidcard_card_present(0), 0); // a success clears nothing
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 3 not open");
    std::string other;
    // Card 1 fails here and card 3 outside, so a text shared between threads would show up in the
    // last check.
    std::thread([&] {
        EXPECT_STREQ(hidcard_last_error(), ""); // a new thread has no failure yet
        hidcard_get_counter(1, 0);
        other = hidcard_last_error();
    }).join();
    EXPECT_EQ(other, "K8055 card number 1 not open");
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 3 not open");
}

TEST(ErrorText, LongMessagesAreCutAt1023Characters) {
    std::string big(5000, 'x');
    hidcard::SetError("%s", big.c_str());
    EXPECT_EQ(strlen(hidcard::LastError()), 1023u);
    // The same cut must hold for plain text as for the formatted message above: 5000 characters
    // in, 1023 kept.
    hidcard::SetErrorText(big.c_str());
    EXPECT_EQ(strlen(hidcard::LastError()), 1023u);
    EXPECT_STREQ(hidcard::ErrorText(ENOENT), "No such file or directory");
}

} // namespace
