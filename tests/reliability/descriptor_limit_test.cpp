// A process that has almost no descriptor left: each step of the search and
// of open that needs one fails with its own message, gives back whatever it
// took, and the card opens once descriptors are free again.
//
// The library runs in a child forked before any thread exists, so the
// emulator's own descriptors (in this process) are not squeezed by the
// limit, and the child is an ordinary single-threaded process.
#include "rel_fixture.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace reltest {
namespace {

// The open descriptor numbers, but the one that lists them.
std::set<int> OpenNumbers() {
    std::set<int> fds;
    const std::string listing = "/proc/" + std::to_string(getpid()) + "/fd";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        if (std::filesystem::read_symlink(e.path(), ec).string() != listing)
            fds.insert(std::stoi(e.path().filename().string()));
    return fds;
}

// The lowest descriptor limit that leaves exactly `free` numbers unused
// below it.
rlim_t LimitLeaving(int free) {
    const std::set<int> used = OpenNumbers();
    int unused = 0;
    rlim_t limit = 0;
    for (; unused < free || used.count(static_cast<int>(limit)) != 0; ++limit)
        if (used.count(static_cast<int>(limit)) == 0)
            ++unused;
    return limit;
}

// What open does with `free` descriptors left, in the child.  Returns an
// empty text when it did what it should, else what went wrong.
std::string OpenWith(int free, const std::string &dir) {
    const std::set<int> before = OpenNumbers();
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = LimitLeaving(free);
    setrlimit(RLIMIT_NOFILE, &low);
    const std::int32_t present = hidcard_card_present(0);
    const std::string presentText = hidcard_last_error();
    const std::int32_t opened = hidcard_open(0);
    const std::string openText = hidcard_last_error();
    setrlimit(RLIMIT_NOFILE, &old);

    std::string wrong;
    auto expect = [&](bool ok, const std::string &what) {
        if (!ok)
            wrong += Format("with %d free: %s\n", free, what.c_str());
    };
    const std::string tooMany = "Too many open files";
    switch (free) {
    case 0: // the search cannot list the bus
        expect(present == 0 && presentText == "Cannot list HID devices in " + dir + " - " + tooMany,
               "present " + std::to_string(present) + ": " + presentText);
        expect(opened == -1 && openText == "K8055 card number 0 not present", openText);
        break;
    case 1: // the second handle cannot be had
        expect(opened == -1 && openText == "Cannot open K8055 card number 0 - " + tooMany,
               openText);
        break;
    case 2: // the reader's wake-up descriptor cannot be had
        expect(opened == -1 && openText == "Failed to create cardWait: " + tooMany, openText);
        break;
    case 3: // the event descriptor cannot be had
        expect(opened == -1 && openText == "Failed to create cardEvent: " + tooMany, openText);
        break;
    default:
        expect(opened == 0, "open failed: " + openText);
        expect(opened != 0 || hidcard_close(0) == 0, "close failed");
        break;
    }
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (OpenNumbers() != before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    expect(OpenNumbers() == before, "descriptors left behind");
    return wrong;
}

TEST(DescriptorLimit, EachStepFailsWithItsMessageAndGivesBackWhatItTook) {
    TempDir dir;
    setenv("HIDCARD_SIM_DIR", dir.Path().c_str(), 1);
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
        close(report[0]);
        close(go[1]);
        char byte;
        std::string wrong = read(go[0], &byte, 1) == 1 ? "" : "no start\n";
        close(go[0]);
        hidcard_init();
        // Descriptors the search and open need: the bus directory, the two
        // handles, the eventfd that wakes the reader, the event descriptor.
        for (int free = 0; free <= 5 && wrong.empty(); ++free)
            wrong += OpenWith(free, dir.Path());
        hidcard_exit();
        const ssize_t n = write(report[1], wrong.data(), wrong.size());
        _exit(n == static_cast<ssize_t>(wrong.size()) && wrong.empty() ? 0 : 1);
    }
    close(report[1]);
    close(go[0]);
    // The bus starts only now: the child was forked from a single thread.
    hidcardsim::SimBus bus(dir.Path());
    bus.AddCard(0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    std::string wrong;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
        wrong.append(buf, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << wrong;
    EXPECT_EQ(wrong, "");
}

} // namespace
} // namespace reltest
