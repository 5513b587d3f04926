// The floor for hidcardcmd's start-up time and resident memory: what the
// program would be without hidcard.  A C++ program linked as hidcardcmd is
// (libstdc++, threads, libedit), which reads its input with read() into a
// line buffer and answers each line with "OK" through write(), until
// "quit" or the end of input; no iostreams, which hidcardcmd does not use.
// With --terminal it sets libedit up and ends it again, as the terminal
// mode begins, which also keeps libedit linked.
#include <cstring>
#include <histedit.h>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

bool Answer(std::string_view line) {
    if (line == "quit")
        return false;
    static constexpr char kOk[] = "OK\n";
    return write(STDOUT_FILENO, kOk, sizeof kOk - 1) == static_cast<ssize_t>(sizeof kOk - 1);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--terminal") == 0) {
        std::thread([] {
            if (EditLine *el = el_init_fd("trivial_cxx", stdin, stdout, stderr, 0, 1, 2))
                el_end(el);
        }).join();
        return 0;
    }
    char buf[1024];
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buf + used, sizeof buf - used);
        if (n <= 0)
            return 0;
        used += static_cast<std::size_t>(n);
        std::size_t begin = 0;
        while (const void *nl = std::memchr(buf + begin, '\n', used - begin)) {
            const std::size_t end = static_cast<std::size_t>(static_cast<const char *>(nl) - buf);
            if (!Answer(std::string_view(buf + begin, end - begin)))
                return 0;
            begin = end + 1;
        }
        std::memmove(buf, buf + begin, used - begin);
        used -= begin;
        if (used == sizeof buf)
            used = 0; // a line longer than the buffer is dropped
    }
}
