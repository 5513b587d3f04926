// The panel's HTTP side on cpp-httplib: the page's files, the event stream
// (Server-Sent Events) and the command endpoint, every request checked by
// the access policy first.
#pragma once

#include "access.h"

#include <atomic>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace panel {

class CardSource;
class PanelState;

class HttpServer {
  public:
    HttpServer(PanelState &state, CardSource &source);
    ~HttpServer();

    // Binds address:port (0: a free port); returns the port or throws
    // std::runtime_error.
    int Bind(const std::string &address, int port);
    // Serves with policy until Stop (from another thread).
    void Serve(AccessPolicy policy);
    void Stop();

    // Event streams served at once at most; more are answered 503.
    static constexpr int kMaxStreams = 8;

  private:
    void Routes();

    PanelState &state_;
    CardSource &source_;
    AccessPolicy policy_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<int> streams_{0};
    std::atomic<bool> serving_{false}, served_{false};
};

} // namespace panel
