/*
 * Runs one broker connection on a network thread of its own and passes what happens there to the
 * owner's thread. The library's callbacks queue events under the mutex and signal an eventfd; the
 * owner polls it and calls TakeEvents, which also updates the connection state and sends waiting
 * messages. Publishing goes the other way: up to max_inflight messages are handed to the library,
 * and beyond that only the newest value of each topic is kept. Start comes first, and Shutdown
 * drains, stops and joins the thread.
 */
#include "mqtt_link.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <poll.h>

namespace hidmqtt {

namespace {

// CONNACK codes that retrying cannot mend: the broker refuses who we are.
bool RefusalIsFatal(int protocol_version, int rc) {
    // The two protocol versions number their refusals differently. In 3.1.1 code 3, server
    // unavailable, is left out because it may pass, so it is retried.
    if (protocol_version == 5)
        return rc == 0x84 || rc == 0x85 || rc == 0x86 || rc == 0x87 || rc == 0x8A || rc == 0x8C;
    return rc == 1 || rc == 2 || rc == 4 || rc == 5;
}

// For MOSQ_ERR_ERRNO the text comes from errno, so call this before anything else can change it.
std::string ErrorText(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

} // namespace

MqttLink::MqttLink(const Config &config, std::string will_topic)
    : config_(config), will_topic_(std::move(will_topic)) {}

// The thread has to be joined before the client it uses is destroyed.
MqttLink::~MqttLink() {
    Shutdown(std::chrono::milliseconds(0));
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
}

// Sets everything up before the thread starts, so on failure no thread is running and Shutdown
// returns at once.
bool MqttLink::Start(std::string &error) {
    if (int e = wake_.Open(); e != 0) {
        error = std::string("cannot create an eventfd: ") + std::strerror(e);
        return false;
    }
    // The this pointer comes back as p in each callback, so the object must stay at its address
    // while the client exists. The true asks for a clean session.
    mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        error = std::string("cannot create the MQTT client: ") + std::strerror(errno);
        return false;
    }
    // Needed because Run drives mosquitto_loop on our own thread while the owner publishes from
    // another.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         config_.protocol_version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, OnConnect);
    mosquitto_publish_v5_callback_set(mosq_, OnPublish);
    mosquitto_message_v5_callback_set(mosq_, OnMessage);
    mosquitto_log_callback_set(mosq_, OnLog);
    // The will has to be set before connecting. 7 is the length of "offline"; it is sent with QoS
    // 1 and retained, so later subscribers see it too.
    int rc = mosquitto_will_set_v5(mosq_, will_topic_.c_str(), 7, "offline", 1, true, nullptr);
    // Without a user name the password is not used at all.
    if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty())
        rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                       config_.password.empty() ? nullptr
                                                                : config_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "cannot set the MQTT client up: " + ErrorText(rc);
        return false;
    }
    if (config_.tls) {
        // Without a CA of its own the broker is checked against the system's.
        const bool own_ca = !config_.ca_file.empty() || !config_.ca_path.empty();
        auto opt = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
        rc = mosquitto_tls_set(mosq_, opt(config_.ca_file),
                               own_ca ? opt(config_.ca_path) : "/etc/ssl/certs",
                               opt(config_.cert_file), opt(config_.key_file), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "cannot use the TLS settings (ca_file, ca_path, cert_file, key_file): " +
                    ErrorText(rc);
            return false;
        }
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Only messages are limited: connection events are queued even when the queue is full, as the
// owner's state depends on them. Signalling under the mutex matches the drain in TakeEvents.
void MqttLink::Push(Event event) {
    std::lock_guard l(mutex_);
    if (event.kind == Event::Kind::Message && events_.size() >= kEventCapacity) {
        ++dropped_;
        if ((dropped_ & (dropped_ - 1)) == 0) // the 1st, 2nd, 4th, 8th, ... drop
            Log(Level::Warning, "commands arrive faster than the cards take them: %zu dropped",
                dropped_);
        return;
    }
    events_.push_back(std::move(event));
    wake_.Signal();
}

// Returns early when Shutdown sets stop_, so a long pause does not delay the end.
void MqttLink::SleepBackoff(int seconds) {
    std::unique_lock l(mutex_);
    cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return stop_; });
}

// The network thread: each round is one connection attempt and, if it succeeds, the session that
// follows. It returns on stop_ or after a TLS failure that retrying is not expected to mend.
void MqttLink::Run() {
    const std::string where = config_.host + ":" + std::to_string(config_.port);
    int backoff = config_.reconnect_min;
    int failures = 0;
    for (bool first = true;; first = false) {
        {
            std::lock_guard l(mutex_);
            if (stop_)
                return;
            // Cleared for each attempt, so the checks below judge this attempt and not an earlier
            // one.
            session_up_ = false;
            last_error_log_.clear();
        }
        // Reconnecting reuses the host, port and keepalive stored by the first call.
        int rc = first ? mosquitto_connect_bind_async(mosq_, config_.host.c_str(), config_.port,
                                                      config_.keepalive, nullptr)
                       : mosquitto_reconnect_async(mosq_);
        bool stop = false;
        while (rc == MOSQ_ERR_SUCCESS && !stop) {
            // Waits at most a second for traffic, so stop_ is looked at regularly. The callbacks
            // run inside this call, on this thread.
            rc = mosquitto_loop(mosq_, 1000, 1);
            std::lock_guard l(mutex_);
            stop = stop_;
        }
        // Kept because the work up to ErrorText could overwrite errno.
        const int saved_errno = errno;
        bool was_up;
        std::string log_text;
        {
            std::lock_guard l(mutex_);
            if (stop_) // asked to, or the broker refused us for good (OnConnect)
                return;
            was_up = session_up_;
            log_text = last_error_log_;
        }
        errno = saved_errno;
        std::string reason = log_text.empty() ? ErrorText(rc) : log_text;
        // Before a session was up, a TLS error points to the settings and ends the link. After one
        // it counts as a lost connection and is retried.
        if (!was_up && (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE)) {
            Push({Event::Kind::Fatal, "", "TLS connection to " + where + " failed: " + reason});
            return;
        }
        if (was_up) {
            // The owner's thread resets its counters when it takes this event; they are not
            // touched here.
            Push({Event::Kind::Disconnected, "", ""});
            Log(Level::Warning, "connection to the broker at %s lost: %s; reconnecting",
                where.c_str(), reason.c_str());
            backoff = config_.reconnect_min;
            failures = 0;
        } else if (failures++ == 0) {
            Log(Level::Warning,
                "cannot connect to the broker at %s: %s; retrying (at most %d s "
                "apart)",
                where.c_str(), reason.c_str(), config_.reconnect_max);
        } else {
            Log(Level::Debug, "connecting to %s failed again: %s", where.c_str(), reason.c_str());
        }
        SleepBackoff(backoff);
        // With the defaults 1 and 60 the pauses are 1, 2, 4, 8, 16, 32 and then 60 seconds. A
        // session that was up starts them again at 1.
        backoff = std::min(backoff * 2, config_.reconnect_max);
    }
}

void MqttLink::OnConnect(mosquitto *, void *p, int rc, int, const mosquitto_property *) {
    auto &self = *static_cast<MqttLink *>(p);
    if (rc == 0) {
        {
            std::lock_guard l(self.mutex_);
            self.session_up_ = true;
        }
        Log(Level::Notice, "connected to the broker at %s:%d", self.config_.host.c_str(),
            self.config_.port);
        self.Push({Event::Kind::Connected, "", ""});
        return;
    }
    const char *text = self.config_.protocol_version == 5 ? mosquitto_reason_string(rc)
                                                          : mosquitto_connack_string(rc);
    if (RefusalIsFatal(self.config_.protocol_version, rc)) {
        self.Push(
            {Event::Kind::Fatal, "", std::string("the broker refused the connection: ") + text});
        std::lock_guard l(self.mutex_);
        // Makes Run return instead of reconnecting. The Fatal event is already queued, so the
        // owner still learns the reason.
        self.stop_ = true;
        return;
    }
    Log(Level::Warning, "the broker refused the connection: %s; retrying", text);
}

// Sends nothing itself: the signal brings the owner's thread to TakeEvents, which ends in
// SendPending.
void MqttLink::OnPublish(mosquitto *, void *p, int, int, const mosquitto_property *) {
    auto &self = *static_cast<MqttLink *>(p);
    if (self.inflight_.fetch_sub(1) <= 1)
        self.inflight_ = std::max(self.inflight_.load(), 0);
    self.wake_.Signal(); // there may be messages waiting for room
}

void MqttLink::OnMessage(mosquitto *, void *p, const mosquitto_message *m,
                         const mosquitto_property *) {
    auto &self = *static_cast<MqttLink *>(p);
    // No command is longer than a few characters: a longer payload is kept
    // only as far as it takes to show and refuse it, so big messages never
    // fill the queue with their bytes.
    const size_t length =
        std::min<size_t>(static_cast<size_t>(std::max(m->payloadlen, 0)), kPayloadKept);
    self.Push({Event::Kind::Message, m->topic,
               std::string(static_cast<const char *>(m->payload), length)});
}

// Keeps the first error text of an attempt, which Run prefers to the general text for the return
// code.
void MqttLink::OnLog(mosquitto *, void *p, int level, const char *text) {
    auto &self = *static_cast<MqttLink *>(p);
    if (level == MOSQ_LOG_ERR) {
        std::lock_guard l(self.mutex_);
        if (self.last_error_log_.empty())
            self.last_error_log_ = text;
    }
}

void MqttLink::TakeEvents(std::vector<Event> &out) {
    out.clear();
    {
        std::lock_guard l(mutex_);
        // Drained under the same mutex as the queue, so an event pushed afterwards signals again
        // and is not missed.
        wake_.Drain();
        while (!events_.empty()) {
            out.push_back(std::move(events_.front()));
            events_.pop_front();
        }
    }
    for (const Event &e : out) {
        if (e.kind == Event::Kind::Connected || e.kind == Event::Kind::Disconnected) {
            // The state changes here, on the owner's thread, and the last event of a batch
            // decides. Values still waiting belong to the old session and are dropped.
            connected_ = e.kind == Event::Kind::Connected;
            inflight_ = 0;
            waiting_.clear();
            waiting_order_.clear();
        }
    }
    SendPending();
}

// Does nothing while disconnected. With a clean session the broker forgets subscriptions, so they
// have to be made again after each Connected event.
void MqttLink::Subscribe(const std::string &pattern) {
    if (!connected_)
        return;
    int rc = mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 1);
    if (rc != MOSQ_ERR_SUCCESS)
        Log(Level::Warning, "cannot subscribe to %s: %s", pattern.c_str(), ErrorText(rc).c_str());
}

bool MqttLink::Send(const std::string &topic, std::string_view payload, bool retain) {
    int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), config_.qos, retain, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++inflight_;
        return true;
    }
    // A missing connection is not logged here, since Run reports the loss itself.
    if (rc != MOSQ_ERR_NO_CONN)
        Log(Level::Warning, "cannot publish %s: %s", topic.c_str(), ErrorText(rc).c_str());
    return false;
}

void MqttLink::Publish(const std::string &topic, std::string_view payload, bool retain) {
    if (!connected_)
        return;
    // Checked before looking for room: if the newer value were sent directly, the older one still
    // waiting would follow it and be the last to arrive.
    if (auto it = waiting_.find(topic); it != waiting_.end()) {
        it->second.payload.assign(payload); // the newer value goes out in the older's place
        it->second.retain = retain;
        return;
    }
    if (inflight_ < config_.max_inflight) {
        Send(topic, payload, retain);
        return;
    }
    // The map holds the value and the queue the order; each waiting topic is in both exactly once,
    // which SendPending relies on.
    waiting_.emplace(topic, Waiting{std::string(payload), retain});
    waiting_order_.push_back(topic);
}

void MqttLink::SendPending() {
    while (connected_ && !waiting_order_.empty() && inflight_ < config_.max_inflight) {
        auto it = waiting_.find(waiting_order_.front());
        // The result is not checked: a message that cannot be sent is dropped, so each round
        // removes one entry and the loop ends.
        Send(it->first, it->second.payload, it->second.retain);
        waiting_.erase(it);
        waiting_order_.pop_front();
    }
}

// Waits up to bound for messages to be sent and acknowledged, then stops and joins the thread. A
// bound of 0 skips the wait, and a second call finds no thread and returns.
void MqttLink::Shutdown(std::chrono::milliseconds bound) {
    if (!thread_.joinable())
        return;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<Event> ignored;
    while (connected_ && (inflight_ > 0 || !waiting_order_.empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{wake_.Fd(), POLLIN, 0};
        poll(&p, 1, 20);
        // Frees room and sends waiting messages as acknowledgements arrive; events taken here are
        // discarded.
        TakeEvents(ignored);
    }
    {
        std::lock_guard l(mutex_);
        // Set before disconnecting, so that Run takes the end of the loop as a stop and not as a
        // lost connection.
        stop_ = true;
        cv_.notify_all();
    }
    mosquitto_disconnect(mosq_);
    thread_.join();
    connected_ = false;
}

} // namespace hidmqtt
