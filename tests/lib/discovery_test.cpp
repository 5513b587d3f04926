// Finding cards: hidraw nodes in a fabricated sysfs tree, and sockets on
// the sim bus.
#include "hidcard/bus.h"
#include "hidcard/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// The unprivileged user the root-only cases switch to.
struct Nobody {
    uid_t uid = 65534;
    gid_t gid = 65534;
    Nobody() {
        if (const passwd *p = getpwnam("nobody")) {
            uid = p->pw_uid;
            gid = p->pw_gid;
        }
    }
};

// Runs step in a child process that has become nobody (which needs root),
// and returns its exit status, or -1 when the child did not end normally.
int AsNobody(const std::function<int()> &step) {
    const Nobody nobody;
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody.gid, nobody.gid, nobody.gid) != 0 ||
            setresuid(nobody.uid, nobody.uid, nobody.uid) != 0)
            _exit(99);
        _exit(step());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(SimDiscovery, ADirectoryAnotherUserCouldWriteToHoldsNoDevice) {
    const struct {
        const char *what;
        mode_t mode;
        bool otherOwner; // given to nobody (needs root)
        Found want;
    } cases[] = {
        {"private", 0700, false, Found::Yes},
        {"readable by all", 0755, false, Found::Yes},
        {"group-writable", 0770, false, Found::No},
        {"writable by others", 0703, false, Found::No},
        {"sticky and writable by all, as /tmp", 01777, false, Found::No},
        {"another user's", 0700, true, Found::No},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && geteuid() != 0)
            continue; // only root can give a directory away
        TempDir dir;
        const int fd = Listen(dir.path() + "/0003:10CF:55F0.0001");
        ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(chown(dir.path().c_str(), Nobody().uid, Nobody().gid), 0);
        }
        std::string path;
        EXPECT_EQ(hidcard::FindSim(dir.path().c_str(), 0x55F0, path), c.want);
        // Through a symbolic link the directory it names is checked.
        const std::string link = dir.path() + ".link";
        fs::create_symlink(dir.path(), link);
        EXPECT_EQ(hidcard::FindSim(link.c_str(), 0x55F0, path), c.want);
        fs::remove(link);
        close(fd);
    }
}

// A socket served by another user than the caller or root: the connection
// is refused with EACCES, while root's cards are every user's.
TEST(SimDiscovery, AConnectionIsKeptOnlyWhenItsCardRunsAsTheCallerOrRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "serving as another user needs root";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0); // nobody may reach the sockets in it
    const std::string mine = dir.path() + "/0003:10CF:55F0.0001";
    const int fd = Listen(mine);
    ASSERT_EQ(chmod(mine.c_str(), 0777), 0);
    EXPECT_EQ(AsNobody([&] {
                  const int c = hidcard::kSimBus.open(mine, false);
                  return c >= 0 ? 0 : 10 + errno;
              }),
              0)
        << "nobody refused root's card";

    // A card of nobody's: bound here by root, then listening as nobody (the
    // peer's user is the one it had when it began to listen).
    const std::string planted = dir.path() + "/0003:10CF:55F1.0001";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const Nobody nobody;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", planted.c_str());
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            setresuid(nobody.uid, nobody.uid, nobody.uid) != 0 || listen(s, 4) != 0)
            _exit(1);
        close(ready[1]); // listening: the parent may connect
        pause();         // until killed
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(ready[1]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 0);
    close(ready[0]);
    errno = 0;
    EXPECT_EQ(hidcard::kSimBus.open(planted, false), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(hidcard::kSimBus.open(planted, true), -1);
    EXPECT_EQ(errno, EACCES);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd);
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
    // A directory of the caller's own without read permission.  Root lists
    // every directory, so as root the search runs as nobody, in a directory
    // given to nobody.
    TempDir dir;
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(dir.path().c_str(), Nobody().uid, Nobody().gid), 0);
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0300), 0);
    const std::string want = "Cannot list HID devices in " + dir.path() + " - Permission denied";
    auto search = [&] {
        std::string path;
        const Found f = hidcard::FindSim(dir.path().c_str(), 0x55F0, path);
        if (f != Found::Failed)
            return 1;
        return std::string(hidcard::LastError()) == want ? 0 : 2;
    };
    const int result = root ? AsNobody(search) : search();
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(result, 0) << "1: the search did not fail; 2: not with \"" << want << "\"";
}

} // namespace
