// hidcard-mqtt: every card of this machine on an MQTT broker.
#include "bridge.h"
#include "card_source.h"
#include "config.h"
#include "log.h"
#include "mqtt_link.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace hidmqtt;

namespace {

// kUsage spells this path out again, so a change has to be made in both places.
constexpr char kDefaultConfig[] = "/etc/hidcard-mqtt/hidcard-mqtt.toml";
// The longest a signal-driven end waits for unsent or unacknowledged messages; a fatal refusal
// waits for none.
constexpr auto kShutdownBound = std::chrono::milliseconds(3000);

// These values are promised to the user in kUsage and have to stay in step with it.
enum Exit { kExitOk = 0, kExitConfig = 1, kExitBroker = 2, kExitSystem = 3 };

const char kUsage[] = R"(usage: hidcard-mqtt [options]

Bridges every card of this machine to an MQTT broker.

options:
  -c, --config FILE        settings file (TOML); default )"
                      "/etc/hidcard-mqtt/hidcard-mqtt.toml"
                      R"(,
                           used when it exists
  -H, --host HOST          broker host (mqtt.host)
  -p, --port PORT          broker port (mqtt.port)
  -u, --username NAME      user name at the broker (mqtt.username)
  -P, --password-file FILE read the password from FILE (mqtt.password_file)
  -n, --node NAME          this machine's name in the topics (topics.node)
  -t, --prefix PREFIX      first topic levels (topics.prefix)
  -C, --cards LIST         cards to serve, e.g. 0,2 (cards.cards)
  -s, --set SECTION.KEY=VALUE
                           any other setting of the file
      --no-discovery       no Home Assistant discovery messages
      --check              print the settings (password hidden) and exit
  -v, --verbose            debug lines too
  -h, --help               this text

SIGTERM or SIGINT end it (it says offline first); SIGHUP reloads the settings.
Exit status: 0 ended by a signal, 1 bad settings, 2 the broker refused the
connection for good (credentials, certificate), 3 a system failure.
)";

// Why Serve returned. Only kReload takes main round its loop again; kFatal ends in kExitBroker and
// kFailed in kExitSystem.
enum Outcome { kTerminate, kReload, kFatal, kFailed };

// Turns the three signals into a descriptor that Serve can poll together with the card and broker
// events, so no work is done in a signal handler.
struct Signals {
    int fd = -1;
    bool Open() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&set, s);
        // Blocked before any thread starts, so every thread inherits it and
        // the signals arrive through the descriptor only.
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
            return false;
        // Non-blocking, so that Take returns 0 instead of hanging when nothing is pending.
        fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        return fd >= 0;
    }
    // Takes one signal per call, or returns 0 when the read fails. Further pending signals keep
    // the descriptor readable and are taken in later rounds of the poll loop.
    int Take() {
        signalfd_siginfo info;
        return read(fd, &info, sizeof info) == sizeof info ? static_cast<int>(info.ssi_signo) : 0;
    }
};

// One connection's life: until a signal, or a refusal for good.  A SIGHUP
// with good settings puts them into next; with bad ones it changes nothing.
Outcome Serve(const Config &config, const ConfigSource &source, CardSource &cards, Signals &signals,
              Config &next, std::string &fatal) {
    // The link is declared before the bridge that uses it, so the bridge is destroyed first on
    // every way out.
    MqttLink link(config, config.prefix + "/" + config.node + "/status");
    std::string error;
    if (!link.Start(error)) {
        fatal = error;
        return kFailed;
    }
    Bridge bridge(config, link, cards);
    // The card source outlives this call, but the bridge is new for each connection, so the replay
    // comes once the bridge exists and before the first poll.
    cards.Replay();
    std::vector<CardEvent> card_events;
    std::vector<MqttLink::Event> link_events;
    for (;;) {
        pollfd fds[3] = {
            {signals.fd, POLLIN, 0}, {cards.EventFd(), POLLIN, 0}, {link.EventFd(), POLLIN, 0}};
        // The timeout comes from the bridge, so its timed work runs even when no descriptor is
        // ready. After EINTR the revents are still 0, and the round goes straight to Tick.
        int n = poll(fds, 3, bridge.TimeoutMs(Clock::now()));
        if (n < 0 && errno != EINTR) {
            fatal = std::string("poll failed: ") + std::strerror(errno);
            return kFailed;
        }
        if (fds[0].revents & POLLIN) {
            int sig = signals.Take();
            std::string reload_error;
            // The file is read only for SIGHUP. When loading succeeds, the test fails and the next
            // branch ends this connection; when it fails, the loop goes on with the old settings.
            if (sig == SIGHUP && !LoadConfig(source, next, reload_error)) {
                Log(Level::Error, "the new settings are not used: %s", reload_error.c_str());
            } else if (sig == SIGHUP || sig == SIGTERM || sig == SIGINT) {
                Log(Level::Notice,
                    sig == SIGHUP ? "SIGHUP: using the new settings" : "ending on a signal");
                // The order matters: Shutdown drains what is queued and then disconnects cleanly,
                // and after a clean disconnect the broker discards the will. So "offline" has to
                // be queued by hand first.
                bridge.PublishOffline();
                link.Shutdown(kShutdownBound);
                return sig == SIGHUP ? kReload : kTerminate;
            }
        }
        if (fds[2].revents & POLLIN) {
            // Called on every wake-up, even if no event is queued, because it also sends messages
            // that were waiting for room. A Disconnected event needs no branch below, as the link
            // has already updated its own state from it.
            link.TakeEvents(link_events);
            for (const MqttLink::Event &e : link_events) {
                if (e.kind == MqttLink::Event::Kind::Connected)
                    bridge.OnConnected();
                else if (e.kind == MqttLink::Event::Kind::Message)
                    bridge.OnMessage(e.topic, e.payload);
                else if (e.kind == MqttLink::Event::Kind::Fatal) {
                    // The events after a refusal are dropped. Shutdown with no waiting time just
                    // joins the network thread.
                    fatal = e.payload;
                    link.Shutdown(std::chrono::milliseconds(0));
                    return kFatal;
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            cards.TakeEvents(card_events);
            for (const CardEvent &e : card_events)
                bridge.OnCardEvent(e);
        }
        bridge.Tick(Clock::now());
    }
}

// Fills source and check from the command line. False means the program should end at once with
// status, which is kExitOk after --help and kExitConfig after a mistake.
bool ParseOptions(int argc, char **argv, ConfigSource &source, bool &check, int &status) {
    // 'D' and 'K' are only internal codes: they are missing from the short option string, so those
    // two options have just their long form.
    static const option kLong[] = {
        {"config", required_argument, nullptr, 'c'},
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"username", required_argument, nullptr, 'u'},
        {"password-file", required_argument, nullptr, 'P'},
        {"node", required_argument, nullptr, 'n'},
        {"prefix", required_argument, nullptr, 't'},
        {"cards", required_argument, nullptr, 'C'},
        {"set", required_argument, nullptr, 's'},
        {"no-discovery", no_argument, nullptr, 'D'},
        {"check", no_argument, nullptr, 'K'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Options that stand for one setting of the file.
    static const struct {
        int option;
        const char *setting;
    } kSettingOptions[] = {
        {'H', "mqtt.host"},          {'p', "mqtt.port"},   {'u', "mqtt.username"},
        {'P', "mqtt.password_file"}, {'n', "topics.node"}, {'t', "topics.prefix"},
        {'C', "cards.cards"},
    };
    // The default file may be missing. Naming one with -c makes it required, so a mistyped path is
    // reported instead of silently giving defaults.
    source.path = kDefaultConfig;
    source.path_optional = true;
    int c;
    while ((c = getopt_long(argc, argv, "c:H:p:u:P:n:t:C:s:vh", kLong, nullptr)) != -1) {
        bool handled = false;
        for (const auto &o : kSettingOptions)
            if (c == o.option) {
                source.overrides.emplace_back(o.setting, optarg);
                handled = true;
            }
        if (handled)
            continue;
        switch (c) {
        case 'c':
            source.path = optarg;
            source.path_optional = false;
            break;
        case 's': {
            std::string s = optarg;
            size_t eq = s.find('=');
            // The dot has to come before the first '='. "mqtt.port=1884" has them at 4 and 9 and
            // passes; "port=1.5" has its dot after the '=' and is refused, as is a key with no
            // dot, since npos is greater than any position.
            if (eq == std::string::npos || s.find('.') > eq) {
                std::fprintf(stderr, "hidcard-mqtt: --set takes SECTION.KEY=VALUE\n");
                status = kExitConfig;
                return false;
            }
            // Compares the whole key, so mqtt.password_file still passes. Arguments can be seen in
            // the process list, which is no place for a password.
            if (s.compare(0, eq, "mqtt.password") == 0) {
                std::fprintf(stderr, "hidcard-mqtt: the password is not taken from the command "
                                     "line; use mqtt.password_file or the settings file\n");
                status = kExitConfig;
                return false;
            }
            // Split at the first '=', so the value may itself contain more of them.
            source.overrides.emplace_back(s.substr(0, eq), s.substr(eq + 1));
            break;
        }
        case 'D':
            // Stored as an override like the rest. As source is used again for each SIGHUP, the
            // command line keeps its effect after a reload.
            source.overrides.emplace_back("homeassistant.discovery", "false");
            break;
        case 'K':
            check = true;
            break;
        case 'v':
            source.verbose = true;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            status = kExitOk;
            return false;
        default:
            // getopt_long has already printed what was wrong with the option.
            std::fputs(kUsage, stderr);
            status = kExitConfig;
            return false;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "hidcard-mqtt: unexpected argument %s\n", argv[optind]);
        status = kExitConfig;
        return false;
    }
    return true;
}

} // namespace

// Loads the settings, starts the card source once, then runs one Serve per set of settings until a
// signal or a failure ends it. A reload replaces the connection, but not necessarily the card
// source.
int main(int argc, char **argv) {
    ConfigSource source;
    bool check = false;
    int status = kExitOk;
    if (!ParseOptions(argc, argv, source, check, status))
        return status;
    LogInit(source.verbose);
    Config config;
    std::string error;
    if (!LoadConfig(source, config, error)) {
        Log(Level::Error, "%s", error.c_str());
        return kExitConfig;
    }
    // Leaves before any signal, card or broker work, so --check can run beside a working daemon.
    if (check) {
        std::fputs(DescribeConfig(config).c_str(), stdout);
        return kExitOk;
    }
    // Writing to a connection the broker has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    Signals signals;
    if (!signals.Open()) {
        Log(Level::Error, "cannot set up signal handling: %s", std::strerror(errno));
        return kExitSystem;
    }
    mosquitto_lib_init();
    CardSource cards;
    if (!cards.Start(config.card_mask, std::chrono::milliseconds(config.presence_interval_ms),
                     error)) {
        Log(Level::Error, "%s", error.c_str());
        return kExitSystem;
    }
    Log(Level::Notice, "serving cards %s as %s%s/%s", config.cards.c_str(), "",
        config.prefix.c_str(), config.node.c_str());
    for (;;) {
        std::string fatal;
        Config next;
        Outcome outcome = Serve(config, source, cards, signals, next, fatal);
        if (outcome == kTerminate)
            break;
        if (outcome == kFatal || outcome == kFailed) {
            Log(Level::Error, "%s", fatal.c_str());
            cards.Stop();
            mosquitto_lib_cleanup();
            return outcome == kFatal ? kExitBroker : kExitSystem;
        }
        LogInit(next.verbose);
        // Only these two settings reach the card source. If neither changed, it keeps running
        // through the reload and just the broker connection is renewed.
        if (next.card_mask != config.card_mask ||
            next.presence_interval_ms != config.presence_interval_ms) {
            cards.Stop();
            if (!cards.Start(next.card_mask, std::chrono::milliseconds(next.presence_interval_ms),
                             error)) {
                Log(Level::Error, "%s", error.c_str());
                return kExitSystem;
            }
        }
        // Done after Serve has returned, when the link and bridge built on the old settings are
        // gone.
        config = std::move(next);
    }
    cards.Stop();
    mosquitto_lib_cleanup();
    return kExitOk;
}
