// HIDCARD_SIM_DIR pointing at things that are not a bus of cards: the
// search skips what is not a device, never reads or writes past a socket
// address, and leaves the last-error text alone when it simply finds none.
#include "rel_fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace reltest {
namespace {

const char kName0[] = "0003:10CF:55F0.0001"; // card 0

// A listening socket at dir/name, bound from inside dir so that a path too
// long for a socket address can still be made.  Closed (and left behind as
// a stale name) by the destructor.
class Listener {
  public:
    Listener(const std::string &dir, const std::string &name) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, name.c_str(), sizeof addr.sun_path - 1);
        const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bound_ = chdir(dir.c_str()) == 0 &&
                 bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                 listen(fd_, 4) == 0;
        EXPECT_TRUE(bound_) << dir << "/" << name << ": " << strerror(errno);
        EXPECT_EQ(fchdir(here), 0);
        close(here);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// A directory of exactly `length` characters below base (which is shorter),
// made of components no longer than a file name may be.
std::string DirOfLength(const std::string &base, std::size_t length) {
    std::string path = base;
    while (path.size() < length) {
        const std::size_t room = length - path.size() - 1; // after the '/'
        path += "/" + std::string(room <= 200 ? room : 100, 'd');
    }
    std::filesystem::create_directories(path);
    return path;
}

class HostileSimDir : public ::testing::Test {
  protected:
    void SetUp() override {
        hidcard_exit();
        ASSERT_EQ(hidcard_init(), 0);
    }
    void TearDown() override { hidcard_exit(); }

    // Card 0 is not found: present says 0 without touching the last-error
    // text, and open says the card is not present.
    void ExpectNoCard(const std::string &simDir) {
        hidcard_close(-1); // leaves a known last-error text
        setenv("HIDCARD_SIM_DIR", simDir.c_str(), 1);
        EXPECT_EQ(hidcard_card_present(0), 0) << simDir;
        EXPECT_STREQ(hidcard_last_error(), "Invalid K8055 card number -1");
        EXPECT_EQ(hidcard_open(0), -1);
        EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 not present");
    }

    TempDir dir_;
};

TEST_F(HostileSimDir, MissingDirectoryFileLoopAndHugePathHoldNoCard) {
    ExpectNoCard(dir_.Path() + "/gone");
    const std::string file = dir_.Path() + "/file";
    std::fclose(std::fopen(file.c_str(), "w"));
    ExpectNoCard(file);
    ExpectNoCard(file + "/below-a-file");
    const std::string loop = dir_.Path() + "/loop";
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    ExpectNoCard(loop);
    ExpectNoCard(std::string(8192, 'x'));
    ExpectNoCard("/" + std::string(5000, 'y') + "/z");
}

TEST_F(HostileSimDir, EntriesThatAreNotSocketsAreSkipped) {
    const std::string at = dir_.Path() + "/" + kName0;
    struct Case {
        const char *what;
        bool (*make)(const std::string &path, const std::string &dir);
    };
    const Case cases[] = {
        {"regular file", [](const std::string &p,
                            const std::string &) { return std::fopen(p.c_str(), "w") != nullptr; }},
        {"directory",
         [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0700) == 0; }},
        {"fifo",
         [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"symbolic link to a live card",
         [](const std::string &p, const std::string &dir) {
             return symlink((dir + "/real/" + kName0).c_str(), p.c_str()) == 0;
         }},
        {"dangling symbolic link",
         [](const std::string &p, const std::string &) {
             return symlink("/nonexistent/socket", p.c_str()) == 0;
         }},
    };
    // A live card for the link to point at, in a directory of its own.
    std::filesystem::create_directory(dir_.Path() + "/real");
    Listener real(dir_.Path() + "/real", kName0);
    setenv("HIDCARD_SIM_DIR", (dir_.Path() + "/real").c_str(), 1);
    ASSERT_EQ(hidcard_card_present(0), 1) << "the live card is not seen where it is";

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(at);
        ASSERT_TRUE(c.make(at, dir_.Path())) << strerror(errno);
        ExpectNoCard(dir_.Path());
    }
}

TEST_F(HostileSimDir, SocketsWithNamesOfTheWrongFormAreSkipped) {
    const char *const names[] = {
        "0003:10cf:55f0.0001",  // lower-case hex
        "0003:10CF:55F0.001",   // instance too short
        "0003:10CF:55F0.00011", // one character too many
        "0003:10CF:55F0:0001",  // wrong separator
        "0003-10CF-55F0.0001",  // wrong separators
        "0005:10CF:55F0.0001",  // bus 5 (Bluetooth), not USB
        "0003:10CE:55F0.0001",  // another vendor
        "0003:10CF:55F1.0001",  // card 1, not card 0
        "0003:10CF:55F0.00G1",  // not hex
        " 0003:10CF:55F0.0001", // leading blank
        ".0003:10CF:55F0.0001", // hidden
        "0003:10CF:55F0.0001~", // backup name
    };
    std::vector<std::unique_ptr<Listener>> listeners;
    for (const char *name : names)
        listeners.push_back(std::make_unique<Listener>(dir_.Path(), name));
    ExpectNoCard(dir_.Path());
    // The same directory with one well-named socket: only it is found.
    Listener good(dir_.Path(), kName0);
    EXPECT_EQ(hidcard_card_present(0), 1);
}

// The socket path of a device must fit a socket address with its NUL: at
// 107 characters it is a device, at 108 and beyond it is skipped (a connect
// to a cut path could reach another socket).
TEST_F(HostileSimDir, PathsLongerThanASocketAddressAreSkipped) {
    const std::size_t limit = sizeof(sockaddr_un{}.sun_path) - 1; // 107
    const std::size_t name = strlen(kName0);
    struct Case {
        std::size_t pathLength;
        int present;
    };
    for (const Case c : {Case{limit - 1, 1}, Case{limit, 1}, Case{limit + 1, 0}, Case{limit + 2, 0},
                         Case{limit + 60, 0}, Case{300, 0}}) {
        SCOPED_TRACE(c.pathLength);
        const std::string dir =
            DirOfLength(dir_.Path() + "/" + std::to_string(c.pathLength), c.pathLength - name - 1);
        ASSERT_EQ(dir.size() + 1 + name, c.pathLength);
        Listener card(dir, kName0);
        setenv("HIDCARD_SIM_DIR", dir.c_str(), 1);
        EXPECT_EQ(hidcard_card_present(0), c.present);
        if (c.present == 0)
            ExpectNoCard(dir);
    }
}

// A name left behind by a card that is gone is still listed, and opening it
// fails as opening a stale device node would.
TEST_F(HostileSimDir, StaleSocketIsPresentButRefusesTheOpen) {
    { Listener gone(dir_.Path(), kName0); }
    setenv("HIDCARD_SIM_DIR", dir_.Path().c_str(), 1);
    EXPECT_EQ(hidcard_card_present(0), 1);
    const Resources before = Resources::Now();
    EXPECT_EQ(hidcard_open(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "Cannot open K8055 card number 0 - Connection refused");
    EXPECT_EQ(Resources::Now(), before);
}

} // namespace
} // namespace reltest
