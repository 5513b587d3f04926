// The line reader when another process shares its input: that process may
// take the bytes between the reader's poll() and its read().  Here the
// other process is played by a poll() of this program's own, which takes
// the bytes of the watched pipe right after the real poll() found them.
#include "line_reader.h"

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> thiefFd{-1}; // armed: a description of the watched pipe of its own
std::atomic<ino_t> watchedPipe{0};
std::atomic<bool> watchedPoll{false}; // a poll() on the watched pipe has begun

bool isWatchedPipe(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == watchedPipe;
}

} // namespace

extern "C" int poll(pollfd *fds, nfds_t n, int timeout) {
    using Poll = int (*)(pollfd *, nfds_t, int);
    static const Poll real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
    for (nfds_t i = 0; i < n; ++i)
        if (isWatchedPipe(fds[i].fd))
            watchedPoll = true;
    const int ready = real(fds, n, timeout);
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
        if (!(fds[i].revents & POLLIN) || !isWatchedPipe(fds[i].fd))
            continue;
        if (const int thief = thiefFd.exchange(-1); thief >= 0) {
            char buf[256];
            while (read(thief, buf, sizeof buf) > 0) {
            }
        }
    }
    return ready;
}

namespace {

using namespace std::chrono_literals;

TEST(SharedInput, BytesTakenByAnotherReaderNeverLeaveTheReadWaiting) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    struct stat st;
    ASSERT_EQ(fstat(fds[0], &st), 0);
    watchedPipe = st.st_ino;
    const std::string own = "/proc/self/fd/" + std::to_string(fds[0]);
    const int thief = open(own.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(thief, 0);

    hidcardcmd::LineReader reader(fds[0]);
    ASSERT_TRUE(reader.ok());
    auto next = std::async(std::launch::async, [&] {
        char line[hidcardcmd::kLineBufferSize];
        return reader.next(line);
    });
    thiefFd = thief;
    for (int i = 0; i < 5000 && !watchedPoll; ++i) // bounded: 5 s
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(watchedPoll) << "the reader never polled its input";
    ASSERT_EQ(write(fds[1], "poll\n", 5), 5);
    // The thief took the line; the reader waits for more, as it should.
    EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(thiefFd.load(), -1) << "the bytes were never found by a poll";
    reader.stop();
    const bool ended = next.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "stop() left the reader waiting in read()";
    if (!ended) { // release a read that waits, so the test can end
        ASSERT_EQ(write(fds[1], "x\n", 2), 2);
    }
    EXPECT_EQ(next.get(), -1);
    close(thief);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
