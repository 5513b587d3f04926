// The watch thread and the hotplug notices, and hidcard_wait_present.
#include "hotplug.h"

#include "cards.h"
#include "clock.h"
#include "reader.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace hidcard {

namespace {

constexpr int kNotices = 64;
// A found card that this process cannot open yet (udev's rules have not
// run) is reported present this long after it was found, so hidcard_open
// can say why it fails.
constexpr long long kReadyBoundNs = 3000000000LL;
constexpr int kPendingMs = 20;     // how often a found, unopenable card is looked at
constexpr int kRetryMs = 200;      // a watch source that could not be opened, a failed reconnect
constexpr int kFirstScanMs = 2000; // hidcard_hotplug_open waits this long for the first look

struct Notice {
    std::int32_t card;
    std::uint32_t kind;
    std::uint32_t lost;
    std::uint64_t timestampNs;
};

struct Monitor {
    Mutex life; // starts and stops the thread, opens and closes the notices; before lock
    Mutex lock;
    int users GUARDED_BY(life) = 0;
    bool running GUARDED_BY(life) = false;
    pthread_t thread{};
    Mutex wakeLock; // the wake descriptor opens, closes and is signalled under it
    WakeFd wake;    // stop, or look at the cards again
    std::atomic<bool> stop{false};

    unsigned present GUARDED_BY(lock) = 0; // as the thread last saw the bus
    bool scanned GUARDED_BY(lock) = false; // it has looked at least once
    WakeWord changed;                      // scanned, a notice queued, the notices closed

    bool subscribed GUARDED_BY(lock) = false;
    Notice ring[kNotices] GUARDED_BY(lock) = {};
    int head GUARDED_BY(lock) = 0;
    int count GUARDED_BY(lock) = 0;
    WakeFd ready; // readable while the ring holds a notice
};

// Constant-initialised and never destroyed: exit() with the thread running
// neither hangs nor aborts, and a forked child needs no allocation.
union MonitorStore {
    Monitor m;
    constexpr MonitorStore() : m{} {}
    ~MonitorStore() {}
};
constinit MonitorStore monitorStore;

Monitor &M() {
    return monitorStore.m;
}

void Push(Monitor &m, int card, std::uint32_t kind, long long now) REQUIRES(m.lock) {
    if (!m.subscribed)
        return;
    if (m.count == kNotices) {
        // Full: the oldest goes, and the one behind it says so.
        const std::uint32_t before = m.ring[m.head].lost;
        m.head = (m.head + 1) % kNotices;
        --m.count;
        m.ring[m.head].lost += before + 1;
    }
    m.ring[(m.head + m.count) % kNotices] = Notice{card, kind, 0, static_cast<std::uint64_t>(now)};
    if (m.count++ == 0)
        m.ready.Signal();
}

// Queues the changes from the presence seen before, and stores the new one.
void Publish(Monitor &m, unsigned present, long long now) EXCLUDES(m.lock) {
    {
        MutexLock lock(m.lock);
        const unsigned changed = m.present ^ present;
        for (int card = 0; card < kCards; ++card)
            if (m.scanned && (changed & (1u << card)))
                Push(m, card, present & (1u << card) ? HIDCARD_ARRIVED : HIDCARD_LEFT, now);
        m.present = present;
        m.scanned = true;
    }
    Notify(m.changed);
}

// How long the thread may sleep: for ever, unless something must be looked
// at again soon.
int PollTimeout(const BusWatch &w, const PresenceScan &scan, const long long (&retryAt)[kCards],
                long long now) {
    long long ms = -1;
    auto atMost = [&](long long v) { ms = ms < 0 ? v : std::min(ms, v); };
    if (!w.complete)
        atMost(kRetryMs);
    if (scan.pending)
        atMost(kPendingMs);
    for (int card = 0; card < kCards; ++card)
        if ((scan.present & (1u << card)) && WantsReconnect(card))
            atMost(std::max(0LL, (retryAt[card] - now) / 1000000 + 1));
    return static_cast<int>(ms);
}

void *MonitorMain(void *) {
    Monitor &m = M();
    BusWatch w;
    DeviceWatchOpen(w);
    PresenceScan scan;
    long long retryAt[kCards] = {0, 0, 0, 0};
    ScanCards(scan, NowNs());
    Publish(m, scan.present, NowNs());
    while (!m.stop.load(std::memory_order_acquire)) {
        pollfd fds[3] = {{m.wake.Fd(), POLLIN, 0}, {w.fd[0], POLLIN, 0}, {w.fd[1], POLLIN, 0}};
        const int rc = poll(fds, 3, PollTimeout(w, scan, retryAt, NowNs()));
        // The time of the kernel's event, taken before the look it causes.
        const long long now = NowNs();
        if (m.stop.load(std::memory_order_acquire))
            break;
        bool look = rc == 0;
        if (fds[0].revents != 0) {
            m.wake.Drain();
            look = true;
        }
        for (int i = 1; i < 3; ++i)
            if (fds[i].revents != 0 && DeviceWatchRead(w, fds[i].fd))
                look = true;
        if (!w.complete) {
            DeviceWatchOpen(w);
            look |= w.complete;
        }
        if (!look)
            continue;
        ScanCards(scan, now);
        Publish(m, scan.present, now);
        for (int card = 0; card < kCards; ++card) {
            if (!(scan.present & (1u << card)) || NowNs() < retryAt[card] || !WantsReconnect(card))
                continue;
            if (!Reconnect(card))
                retryAt[card] = NowNs() + kRetryMs * 1000000LL;
        }
    }
    DeviceWatchClose(w);
    return nullptr;
}

// In a child made by fork(): the watch thread is the parent's, and so are
// the notices; the child starts without them, its copies of their
// descriptors closed (closing a copy leaves the parent's as it is).
void ForkedChild() NO_THREAD_SAFETY_ANALYSIS {
    Monitor &m = M();
    m.life.Reinit();
    m.lock.Reinit();
    m.wakeLock.Reinit();
    ResetAfterFork(m.changed);
    m.users = 0;
    m.running = false;
    m.stop.store(false, std::memory_order_relaxed);
    m.scanned = false;
    m.subscribed = false;
    m.count = 0;
    m.wake.Close();
    m.ready.Close();
}

struct RegisterForkHandler {
    RegisterForkHandler() { pthread_atfork(nullptr, nullptr, ForkedChild); }
} registerForkHandler;

int AcquireLocked(Monitor &m) REQUIRES(m.life) {
    if (m.running) {
        ++m.users;
        return 0;
    }
    int err;
    {
        MutexLock lock(m.wakeLock);
        err = m.wake.Open();
    }
    if (err != 0) {
        SetError("Failed to create hotplug thread: %s", ErrorText(err));
        return -1;
    }
    m.stop.store(false, std::memory_order_relaxed);
    {
        MutexLock lock(m.lock);
        m.scanned = false;
    }
    if (err = StartThread(&m.thread, MonitorMain, nullptr); err != 0) {
        MutexLock lock(m.wakeLock);
        m.wake.Close();
        SetError("Failed to create hotplug thread: %s", ErrorText(err));
        return -1;
    }
    m.running = true;
    ++m.users;
    return 0;
}

void ReleaseLocked(Monitor &m) REQUIRES(m.life) {
    if (--m.users > 0)
        return;
    m.stop.store(true, std::memory_order_release);
    MonitorWake();
    pthread_join(m.thread, nullptr);
    MutexLock lock(m.wakeLock);
    m.wake.Close();
    m.running = false;
}

// Ends the notices (life held): a waiting hidcard_hotplug_next wakes and
// fails, and the thread's use goes.
int CloseNotices(Monitor &m) REQUIRES(m.life) {
    {
        MutexLock lock(m.lock);
        if (!m.subscribed) {
            SetError("Hotplug notices not open");
            return -1;
        }
        m.subscribed = false;
        m.count = 0;
    }
    Notify(m.changed);
    ReleaseLocked(m);
    m.ready.Close();
    return 0;
}

bool ValidTimeout(std::int32_t timeoutMs) {
    if (timeoutMs >= 0)
        return true;
    SetError("Invalid timeout %d", timeoutMs);
    return false;
}

} // namespace

int MonitorAcquire() {
    Monitor &m = M();
    MutexLock life(m.life);
    return AcquireLocked(m);
}

void MonitorRelease() {
    Monitor &m = M();
    MutexLock life(m.life);
    ReleaseLocked(m);
}

void MonitorWake() {
    // A reader may see its card go while the last use ends: the descriptor
    // is signalled only while it is open.
    Monitor &m = M();
    MutexLock lock(m.wakeLock);
    if (m.wake.IsOpen())
        m.wake.Signal();
}

void HotplugEnd() {
    Monitor &m = M();
    MutexLock life(m.life);
    bool open;
    {
        MutexLock lock(m.lock);
        open = m.subscribed;
    }
    if (open)
        CloseNotices(m);
}

void ScanCard(PresenceScan &scan, int card, long long now) {
    const unsigned bit = 1u << card;
    scan.present &= ~bit;
    scan.pending &= ~bit;
    DevicePath path;
    if (DeviceFindPath(static_cast<std::uint32_t>(card), path) != Found::Yes) {
        scan.found &= ~bit;
        return;
    }
    if (!(scan.found & bit))
        scan.since[card] = now;
    scan.found |= bit;
    const int err = DeviceReady(path);
    // Only the wait for udev's rules (no node yet, or no access yet) keeps a
    // card back; any other error is hidcard_open's to report.
    const bool waitForRules = err == EACCES || err == EPERM || err == ENOENT;
    if (!waitForRules || now - scan.since[card] >= kReadyBoundNs)
        scan.present |= bit;
    else
        scan.pending |= bit;
}

void ScanCards(PresenceScan &scan, long long now) {
    for (int card = 0; card < kCards; ++card)
        ScanCard(scan, card, now);
}

} // namespace hidcard

using namespace hidcard;

extern "C" {

int32_t hidcard_hotplug_open(int32_t flags) {
    EnsureInitialized();
    if (flags & ~HIDCARD_HOTPLUG_ENUMERATE) {
        SetError("Invalid hotplug flags %d", flags);
        return -1;
    }
    Monitor &m = M();
    MutexLock life(m.life);
    {
        MutexLock lock(m.lock);
        if (m.subscribed) {
            SetError("Hotplug notices already open");
            return -1;
        }
    }
    if (int err = m.ready.Open(); err != 0) {
        SetError("Failed to create hotplug thread: %s", ErrorText(err));
        return -1;
    }
    if (AcquireLocked(m) != 0) {
        m.ready.Close();
        return -1;
    }
    MutexLock lock(m.lock);
    // The first look at the bus is the baseline the notices start from.
    const timespec deadline = DeadlineIn(kFirstScanMs);
    while (!m.scanned && Sleep(m.changed, m.lock, Seen(m.changed), deadline, 0)) {
    }
    m.subscribed = true;
    m.head = m.count = 0;
    if (flags & HIDCARD_HOTPLUG_ENUMERATE) {
        const long long now = NowNs();
        for (int card = 0; card < kCards; ++card)
            if (m.present & (1u << card))
                Push(m, card, HIDCARD_ARRIVED, now);
    }
    return 0;
}

int32_t hidcard_hotplug_fd(void) {
    Monitor &m = M();
    MutexLock lock(m.lock);
    if (!m.subscribed) {
        SetError("Hotplug notices not open");
        return -1;
    }
    return m.ready.Fd();
}

int32_t hidcard_hotplug_next(HidcardHotplug *notice, int32_t timeout_ms) {
    if (notice == nullptr) {
        SetError("Invalid hotplug record (NULL)");
        return -1;
    }
    if (notice->size < sizeof(HidcardHotplug)) {
        SetError("Invalid hotplug record size %u (at least %u)",
                 static_cast<unsigned>(notice->size),
                 static_cast<unsigned>(sizeof(HidcardHotplug)));
        return -1;
    }
    if (!ValidTimeout(timeout_ms))
        return -1;
    Monitor &m = M();
    const timespec deadline = DeadlineIn(timeout_ms);
    MutexLock lock(m.lock);
    for (;;) {
        if (!m.subscribed) {
            SetError("Hotplug notices not open");
            return -1;
        }
        if (m.count > 0) {
            const Notice &n = m.ring[m.head];
            notice->card = n.card;
            notice->kind = n.kind;
            notice->lost = n.lost;
            notice->timestampNs = n.timestampNs;
            m.head = (m.head + 1) % kNotices;
            if (--m.count == 0)
                m.ready.Drain();
            return 0;
        }
        if (timeout_ms == 0 || !Sleep(m.changed, m.lock, Seen(m.changed), deadline, 0)) {
            if (m.count > 0 || !m.subscribed)
                continue;
            SetError("No hotplug notice waiting");
            return HIDCARD_NO_REPORT;
        }
    }
}

int32_t hidcard_hotplug_close(void) {
    Monitor &m = M();
    MutexLock life(m.life);
    return CloseNotices(m);
}

int32_t hidcard_wait_present(int32_t card, int32_t timeout_ms) {
    if (!RequireInitialized() || !ValidCard(card) || !ValidTimeout(timeout_ms))
        return -1;
    // Watched from before the first look, so an arrival between the two is
    // never missed.
    BusWatch w;
    DeviceWatchOpen(w);
    PresenceScan scan;
    const timespec deadline = DeadlineIn(timeout_ms);
    for (;;) {
        ScanCard(scan, card, NowNs());
        if (scan.present) {
            DeviceWatchClose(w);
            return 1;
        }
        long left = MillisLeft(deadline);
        if (left <= 0)
            break;
        if (!w.complete || scan.pending)
            left = std::min<long>(left, scan.pending ? kPendingMs : kRetryMs);
        pollfd fds[2] = {{w.fd[0], POLLIN, 0}, {w.fd[1], POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) > 0)
            for (const pollfd &p : fds)
                if (p.revents != 0)
                    DeviceWatchRead(w, p.fd);
        if (!w.complete)
            DeviceWatchOpen(w);
    }
    DeviceWatchClose(w);
    SetError("K8055 card number %d not present", card);
    return 0;
}

} // extern "C"
