// Unloading the library with dlclose while a card is open and its reader
// thread runs: the process goes on, and a later dlopen finds the card open.
// The program reaches the library only through dlopen, so dlclose is the
// last reference to it.
#include "hidcardsim/sim_bus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The calls the test makes, looked up in one loaded copy.
struct Library {
    void *handle = dlopen(HIDCARD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    template <typename F> F *Get(const char *name) {
        return reinterpret_cast<F *>(dlsym(handle, name));
    }
    int32_t Call(const char *name) { return Get<int32_t()>(name)(); }
    int32_t Call(const char *name, int32_t card) { return Get<int32_t(int32_t)>(name)(card); }
};

TEST(Unload, DlcloseWithACardOpenKeepsTheProcessAndTheCard) {
    char tmpl[] = "/tmp/hidcard-unload-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    {
        hidcardsim::SimBus bus(dir);
        bus.AddCard(0);
        setenv("HIDCARD_SIM_DIR", dir.c_str(), 1);

        Library first;
        ASSERT_NE(first.handle, nullptr) << dlerror();
        ASSERT_EQ(first.Call("hidcard_init"), 0);
        ASSERT_EQ(first.Call("hidcard_open", 0), 0);
        ASSERT_EQ(dlclose(first.handle), 0) << dlerror();

        // Reports reach the reader thread after the unload: its code must
        // still be there.
        const std::size_t sent = bus.InputReportsSent(0);
        const std::uint8_t report[16] = {0x7F};
        for (int i = 0; i < 20; ++i)
            bus.InjectReport(0, report, sizeof report);
        ASSERT_TRUE(bus.WaitInputReportsSent(0, sent + 20, 2000ms));
        std::this_thread::sleep_for(50ms);

        // Loaded again, the library still has the card open and working.
        Library again;
        ASSERT_NE(again.handle, nullptr) << dlerror();
        EXPECT_EQ(again.Call("hidcard_get_auto_flush", 0), 1);
        EXPECT_EQ(again.Call("hidcard_query_config1", 0), 0);
        EXPECT_EQ(again.Call("hidcard_exit"), 0);
        EXPECT_EQ(dlclose(again.handle), 0);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
