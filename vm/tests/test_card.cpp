/*
 * Finds a card's hidraw node by scanning sysfs, and runs a uhid card whose output reports a
 * background thread records. Plug opens the device and starts Serve before it plugs the card in,
 * then polls sysfs until the node shows up. Serve appends each report it accepts to outputs_ under
 * lock_, and WaitOutput sleeps on changed_ until the one it wants is there. The wake descriptor
 * exists to end Serve, which otherwise blocks without a timeout.
 */
#include "test_card.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vmtest {

namespace {

// The file's bytes, or what could be read of them: a device that goes away
// while it is read (ENODEV) leaves its files unreadable, which is no error
// of the test's (an ifstream would throw from its buffer instead).
std::string ReadFile(const std::string &path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// The hidrawN name whose device is card `card`, or empty.
std::string HidrawName(int card) {
    char want[64];
    // Card 2 gives "HID_ID=0003:000010CF:000055F2"; the newline in the pattern makes the product
    // number match to its end.
    std::snprintf(want, sizeof want, "HID_ID=%04X:%08X:%08X\n", unsigned{hidcard::kCardBus},
                  unsigned{hidcard::kCardVendor},
                  unsigned{hidcard::CardProduct(static_cast<std::uint32_t>(card))});
    std::string found;
    if (DIR *d = opendir("/sys/class/hidraw")) {
        while (dirent *e = readdir(d)) {
            if (std::strncmp(e->d_name, "hidraw", 6) != 0)
                continue;
            std::string uevent =
                ReadFile(std::string("/sys/class/hidraw/") + e->d_name + "/device/uevent");
            if (uevent.find(want) != std::string::npos)
                found = e->d_name;
        }
        closedir(d);
    }
    return found;
}

// devtmpfs makes the node; without it, make it from the sysfs numbers.
bool EnsureNode(const std::string &name) {
    std::string path = "/dev/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return true;
    unsigned major = 0, minor = 0;
    // An empty read, as when the device has just gone, parses no numbers and returns false, so
    // FindHidraw's poll looks again.
    if (std::sscanf(ReadFile("/sys/class/hidraw/" + name + "/dev").c_str(), "%u:%u", &major,
                    &minor) != 2)
        return false;
    // EEXIST counts as success because the node may be made between the stat and this call.
    return mknod(path.c_str(), S_IFCHR | 0600, makedev(major, minor)) == 0 || errno == EEXIST;
}

// The predicate runs before the clock is checked, so even a zero timeout gets one look.
template <class Pred> bool PollUntil(std::chrono::milliseconds timeout, Pred pred) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        // sysfs has no change notification short of netlink: look again soon.
        std::this_thread::sleep_for(5ms);
    }
}

} // namespace

std::string FindHidraw(int card, std::chrono::milliseconds timeout) {
    std::string name;
    // Each round looks the name up afresh, since the device may vanish before its node is usable.
    if (!PollUntil(timeout, [&] { return !(name = HidrawName(card)).empty() && EnsureNode(name); }))
        return {};
    return "/dev/" + name;
}

bool WaitHidrawGone(int card, std::chrono::milliseconds timeout) {
    return PollUntil(timeout, [&] { return HidrawName(card).empty(); });
}

// The order matters: Serve must be woken before the join, and joined before the descriptor it
// polls is closed.
TestCard::~TestCard() {
    if (thread_.joinable()) {
        wake_.Signal();
        thread_.join();
    }
    dev_.Close();
}

bool TestCard::Plug(std::string &error) {
    if (dev_.fd() < 0) {
        if (!dev_.Open(hidcardsim::kUhidNode, error))
            return false;
        if (const int err = wake_.Open()) {
            error = std::string("eventfd: ") + std::strerror(err);
            return false;
        }
        // Serve copies both descriptors when it starts, so they have to be open by now.
        thread_ = std::thread([this] { Serve(); });
    }
    if (!dev_.Plug(card_, error))
        return false;
    hidraw_ = FindHidraw(card_);
    if (hidraw_.empty()) {
        error = "no hidraw node appeared for card " + std::to_string(card_);
        return false;
    }
    return true;
}

void TestCard::Unplug() {
    dev_.Unplug();
}

int TestCard::SendReport(const hidcard::InputReport &report) {
    return dev_.SendInput(report.data());
}

std::optional<hidcard::OutputReport> TestCard::WaitOutput(std::size_t index,
                                                          std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    // outputs_ never shrinks, so an index keeps its meaning and a report that already arrived
    // returns at once.
    if (!changed_.wait_for(hold, timeout, [&] { return outputs_.size() > index; }))
        return std::nullopt;
    return outputs_[index];
}

void TestCard::Serve() {
    pollfd fds[2] = {{dev_.fd(), POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
    hidcardsim::UhidEvent ev;
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked first, so a stop request wins over reports still waiting.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN) || dev_.ReadEvent(ev) != 0)
            return;
        // Other events are read and dropped, and take no index in outputs_.
        if (ev.kind != hidcardsim::UhidEvent::kOutput || ev.size != hidcard::kWriteSize)
            continue;
        hidcard::OutputReport r;
        // Skips the leading report id: a write of 0, 3, 1, 2... is recorded as 3, 1, 2...
        std::memcpy(r.data(), ev.data.data() + 1, r.size());
        std::lock_guard<std::mutex> hold(lock_);
        outputs_.push_back(r);
        // Waiters may want different indexes, so all of them recheck.
        changed_.notify_all();
    }
}

} // namespace vmtest
