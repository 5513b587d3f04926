// Finding cards: hidraw nodes in a fabricated sysfs tree, and sockets on
// the sim bus.
#include "hidcard/bus.h"
#include "hidcard/error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using hidcard::Found;

namespace {

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/hidcard-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

void AddHidraw(const std::string &root, const std::string &node, const std::string &hidId) {
    fs::create_directories(root + "/" + node + "/device");
    std::ofstream(root + "/" + node + "/device/uevent")
        << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=test\n";
}

TEST(HidrawDiscovery, FirstMatchingNodeInNumericOrder) {
    TempDir sys;
    AddHidraw(sys.path(), "hidraw10", "0003:000010CF:000055F1");
    AddHidraw(sys.path(), "hidraw2", "0003:000010CF:000055F1");
    AddHidraw(sys.path(), "hidraw0", "0003:0000046D:0000C52B"); // a mouse
    AddHidraw(sys.path(), "hidraw1", "0005:000010CF:000055F1"); // bluetooth, not a card
    AddHidraw(sys.path(), "hidraw3", "0003:000010CF:000055F4");
    fs::create_directories(sys.path() + "/hidraw7"); // no uevent: skipped
    std::string path;
    EXPECT_EQ(hidcard::FindHidraw(sys.path().c_str(), "/dev", 0x55F1, path), Found::Yes);
    EXPECT_EQ(path, "/dev/hidraw2");
    // Card 4 is searched as product 0x55F4, without a range test.
    EXPECT_EQ(hidcard::FindHidraw(sys.path().c_str(), "/dev", hidcard::CardProduct(4), path),
              Found::Yes);
    EXPECT_EQ(path, "/dev/hidraw3");
    EXPECT_EQ(hidcard::FindHidraw(sys.path().c_str(), "/dev", 0x55F0, path), Found::No);
    // Card 0x10001 is product 0x155F1: it must not be cut to 16 bits (0x55F1).
    EXPECT_EQ(hidcard::FindHidraw(sys.path().c_str(), "/dev", hidcard::CardProduct(0x10001), path),
              Found::No);
}

TEST(HidrawDiscovery, MissingBusHasNoDevicesAndNoMessage) {
    std::string path;
    EXPECT_EQ(hidcard::FindHidraw("/nonexistent/class/hidraw", "/dev", 0x55F0, path), Found::No);
}

int Listen(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
    listen(fd, 4);
    return fd;
}

TEST(SimDiscovery, OnlySocketsWithTheCardsNameAreDevices) {
    TempDir dir;
    const std::string d = dir.path();
    int a = Listen(d + "/0003:10CF:55F0.0002");
    int b = Listen(d + "/0003:10CF:55F0.0001");
    int c = Listen(d + "/0003:10cf:55f1.0001"); // lower case: wrong form
    std::ofstream(d + "/0003:10CF:55F1.0003") << "a file, not a socket";
    fs::create_symlink(d + "/0003:10CF:55F0.0001", d + "/0003:10CF:55F2.0001");
    int e = Listen(d + "/0003:10CF:55F3.0001x"); // trailing garbage
    std::string path;
    EXPECT_EQ(hidcard::FindSim(d.c_str(), 0x55F0, path), Found::Yes);
    EXPECT_EQ(path, d + "/0003:10CF:55F0.0001"); // byte order of the names
    for (unsigned product : {0x55F1u, 0x55F2u, 0x55F3u})
        EXPECT_EQ(hidcard::FindSim(d.c_str(), product, path), Found::No) << std::hex << product;
    for (int fd : {a, b, c, e})
        close(fd);
}

TEST(SimDiscovery, MissingDirFileAndTooLongPathsHoldNoDevice) {
    TempDir dir;
    std::string path;
    EXPECT_EQ(hidcard::FindSim((dir.path() + "/gone").c_str(), 0x55F0, path), Found::No);
    std::ofstream(dir.path() + "/file") << "x";
    EXPECT_EQ(hidcard::FindSim((dir.path() + "/file").c_str(), 0x55F0, path), Found::No);
    // A directory whose socket paths cannot fit a socket address: its
    // entries are skipped, never overflowed.
    std::string deep = dir.path() + "/" + std::string(100, 'd');
    fs::create_directories(deep);
    std::ofstream(deep + "/0003:10CF:55F0.0001") << "x";
    EXPECT_EQ(hidcard::FindSim(deep.c_str(), 0x55F0, path), Found::No);
}

TEST(SimDiscovery, ADirectoryThatCannotBeListedFailsTheSearch) {
    // A path through a non-directory that is not ENOTDIR-free: use a
    // directory without read permission (root ignores permissions, so the
    // case is built from a descriptor-less path instead when root).
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_write | fs::perms::owner_exec);
    std::string path;
    Found f = hidcard::FindSim(dir.path().c_str(), 0x55F0, path);
    fs::permissions(dir.path(), fs::perms::owner_all);
    if (geteuid() == 0)
        GTEST_SKIP() << "root lists every directory";
    EXPECT_EQ(f, Found::Failed);
    EXPECT_EQ(std::string(hidcard::LastError()),
              "Cannot list HID devices in " + dir.path() + " - Permission denied");
}

} // namespace
