// The daemon's connection to the broker, over libmosquitto.  One network
// thread connects (blocking, TLS included), runs the client's loop, and
// reconnects with exponential backoff; everything it learns reaches the
// main thread as events through a bounded queue and an eventfd, so the
// main thread alone owns the daemon's state.  Publishing never blocks and
// never grows without bound: at most max_inflight messages are with the
// client library at a time, newer values of further topics wait in a table
// with one entry per topic (a newer value replaces an older one).
#pragma once

#include "common/wake_fd.h"
#include "config.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace hidmqtt {

class MqttLink {
  public:
    struct Event {
        enum class Kind { Connected, Disconnected, Message, Fatal };
        Kind kind;
        std::string topic;   // Message
        std::string payload; // Message; Fatal: the reason
    };
    static constexpr size_t kEventCapacity = 1024;
    // Bytes of a received payload that are kept (the rest is cut off).
    static constexpr size_t kPayloadKept = 100;

    // will_topic gets "offline" (retained) from the broker when the daemon
    // is gone without saying so.
    MqttLink(const Config &config, std::string will_topic);
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    // Sets the client up and starts connecting.  False with a message when
    // the settings cannot work (a certificate file that cannot be read).
    bool Start(std::string &error);

    int EventFd() const { return wake_.Fd(); }
    // Moves the waiting events into out (cleared first); also sends what
    // waited for room among the messages in flight.
    void TakeEvents(std::vector<Event> &out);

    // Between a Connected and a Disconnected event.
    bool Connected() const { return connected_; }
    void Subscribe(const std::string &pattern);
    // Dropped while not connected (the daemon publishes everything again
    // when it connects); otherwise sent now or as soon as there is room.
    void Publish(const std::string &topic, std::string_view payload, bool retain);

    // Waits (at most bound) until every message is with the broker, then
    // disconnects cleanly (no last will) and stops the network thread.
    void Shutdown(std::chrono::milliseconds bound);

  private:
    void Run();
    void Push(Event event);
    bool Send(const std::string &topic, std::string_view payload, bool retain);
    void SendPending();
    void SleepBackoff(int seconds);
    static void OnConnect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *);
    static void OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *);
    static void OnPublish(mosquitto *, void *self, int mid, int rc, const mosquitto_property *);
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *,
                          const mosquitto_property *);
    static void OnLog(mosquitto *, void *self, int level, const char *text);

    const Config config_;
    const std::string will_topic_;
    mosquitto *mosq_ = nullptr;
    std::thread thread_;

    // Shared with the network thread.
    hidcard_common::WakeFd wake_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    size_t dropped_ = 0;
    bool stop_ = false;
    std::string last_error_log_;
    bool session_up_ = false; // CONNACK accepted on the current connection
    std::atomic<int> inflight_{0};

    // The main thread's.
    bool connected_ = false;
    struct Waiting {
        std::string payload;
        bool retain;
    };
    std::deque<std::string> waiting_order_;
    std::unordered_map<std::string, Waiting> waiting_;
};

} // namespace hidmqtt
