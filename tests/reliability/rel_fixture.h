// What the reliability tests share: an emulated card bus in a private
// directory of the test process, the process's descriptor and thread counts,
// and a clock for the bounds on calls that must never hang.
#pragma once

#include "hidcard/hidcard.h"
#include "hidcardsim/sim_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace reltest {

using namespace std::chrono_literals;
using Fault = hidcardsim::Fault;

// printf into a std::string (the library's messages carry the card number).
inline std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char *format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// Descriptors of the kinds the library and the bus make (sockets, eventfds)
// and threads of this process, from /proc.  Descriptors of other kinds, such
// as pipes a test runner lets the process inherit, are not counted.
struct Resources {
    int fds = 0;
    int threads = 0;
    bool operator==(const Resources &) const = default;

    static bool Counted(const std::filesystem::path &fd) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd, ec).string();
        return target.starts_with("socket:") || target.starts_with("anon_inode:");
    }
    static Resources Now() {
        Resources r;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            r.fds += Counted(e.path()) ? 1 : 0;
        for ([[maybe_unused]] const auto &e :
             std::filesystem::directory_iterator("/proc/self/task"))
            ++r.threads;
        return r;
    }

    // A joined thread leaves /proc a moment after the join returns: wait
    // (within a generous bound) for the counts to come back to these.
    bool ComeBack() const {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (Now() != *this && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return Now() == *this;
    }
};

// The counts, and what each open descriptor is.
inline std::ostream &operator<<(std::ostream &os, const Resources &r) {
    os << r.fds << " descriptors, " << r.threads << " threads (now:";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        os << " " << e.path().filename().string() << "="
           << std::filesystem::read_symlink(e.path(), ec).string();
    return os << ")";
}

// Whether a line of hidcardcmd begins with one of its keywords, alone or
// followed by a blank.
inline bool BeginsWithKeyword(const std::string &line) {
    for (const char *k : {"OK", "ERROR", "STAT", "HEX", "BOARDS", "INFO"}) {
        const std::string key = k;
        if (line.starts_with(key) && (line.size() == key.size() || line[key.size()] == ' '))
            return true;
    }
    return false;
}

// Milliseconds since construction.
class Stopwatch {
  public:
    long long Millis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A private directory for the sim bus, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/hidcard-rel-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path_; }

  private:
    std::string path_;
};

// A fresh bus with the given cards and a freshly initialised library that
// looks only at that bus.
class BusFixture : public ::testing::Test {
  protected:
    void StartBus(std::initializer_list<int> cards) {
        bus_ = std::make_unique<hidcardsim::SimBus>(dir_.Path());
        for (int card : cards)
            bus_->AddCard(card);
        setenv("HIDCARD_SIM_DIR", dir_.Path().c_str(), 1);
        hidcard_exit();
        ASSERT_EQ(hidcard_init(), 0);
    }
    void TearDown() override {
        hidcard_exit();
        bus_.reset();
    }
    hidcardsim::SimBus &sim() { return *bus_; }

    TempDir dir_;
    std::unique_ptr<hidcardsim::SimBus> bus_;
};

} // namespace reltest
