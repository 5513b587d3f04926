// A standard stream (input or output) that never blocks the program: reads
// and writes go through a non-blocking descriptor of the program's own, so
// another process sharing the stream cannot leave a read or a write waiting
// after poll() said it would not.
#ifndef HIDCARDCMD_STREAM_FD_H
#define HIDCARDCMD_STREAM_FD_H

#include <sys/types.h>

namespace hidcardcmd {

class StreamFd {
  public:
    // fd is the stream (0 or 1, or any descriptor); accmode O_RDONLY or
    // O_WRONLY.  A pipe or a terminal is opened anew through /proc with
    // O_NONBLOCK (a description of its own, so the flag reaches nobody else);
    // a socket is used with MSG_DONTWAIT; a file never blocks and is used as
    // it is.  Where none of these holds, mayBlock() is true and the caller
    // must poll before each transfer.
    StreamFd(int fd, int accmode);
    ~StreamFd();
    StreamFd(const StreamFd &) = delete;
    StreamFd &operator=(const StreamFd &) = delete;

    int fd() const { return fd_; } // the descriptor to poll
    bool mayBlock() const { return mayBlock_; }
    // read() and write(): -1 with EAGAIN when they would block.
    ssize_t read(void *buf, size_t n) const;
    ssize_t write(const void *buf, size_t n) const;
    // Puts /dev/null in place of the program's own descriptor (the number is
    // not freed, so a poll on it in another thread stays harmless).
    void retire() const;

  private:
    const int original_;
    int fd_;
    bool own_ = false, socket_ = false, mayBlock_ = false;
};

// Waits until fd is ready for events, or until one of the wake-up
// descriptors (each may be -1) is readable.  Returns true when fd is ready.
bool waitReady(int fd, short events, int wakeA, int wakeB);

} // namespace hidcardcmd

#endif
