#include "http_server.h"

#include "card_source.h"
#include "commands.h"
#include "panel_state.h"
#include "web_assets.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace panel {

namespace {

constexpr Nanos kMs = 1000000;
// Frames go out at most this often per stream (the page redraws at most
// once an animation frame anyway); reports in between are merged.
constexpr Nanos kFrameEvery = 16 * kMs;
// Report counts and rates are sent at this pace when nothing else changed.
constexpr Nanos kStatusEvery = 250 * kMs;
// A comment line this long after the last write tells a gone client.
constexpr Nanos kKeepAliveEvery = 10000 * kMs;
constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kWorkers = HttpServer::kMaxStreams + 4;

const char kJson[] = "application/json";

void Answer(httplib::Response &res, int status, const nlohmann::json &body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kJson);
}

// One event stream: frames of what changed, never more often than
// kFrameEvery, counts and rates every kStatusEvery.
struct Stream {
    StreamCursor cursor;
    Nanos lastFrame = 0, lastStatus = 0, lastWrite = 0;
    bool started = false;
};

bool StreamStep(PanelState &state, Stream &s, httplib::DataSink &sink) {
    std::string out;
    if (!s.started) {
        s.started = true;
        out = "retry: 1000\n\n"; // the browser's reconnect delay
    }
    if (!state.SleepUntil(s.lastFrame + kFrameEvery) ||
        !state.WaitChange(s.cursor,
                          std::min(s.lastStatus + kStatusEvery, s.lastWrite + kKeepAliveEvery)))
        return false;
    const Nanos now = MonotonicNow();
    const bool statusToo = now >= s.lastStatus + kStatusEvery;
    if (statusToo)
        s.lastStatus = now;
    const std::string frame = state.Frame(s.cursor, statusToo, now);
    if (!frame.empty()) {
        out += "data: " + frame + "\n\n";
        s.lastFrame = now;
    } else if (now >= s.lastWrite + kKeepAliveEvery) {
        out += ":\n\n";
    }
    if (out.empty())
        return true;
    s.lastWrite = now;
    return sink.write(out.data(), out.size());
}

} // namespace

HttpServer::HttpServer(PanelState &state, CardSource &source)
    : state_(state), source_(source), server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // SO_REUSEADDR alone (the library's default adds SO_REUSEPORT, which
    // would let a second panel share the port): a port in use is an error.
    server_->set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_keep_alive_timeout(2);
    server_->set_payload_max_length(kMaxBody);
    server_->set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'none'"},
    });
    Routes();
}

HttpServer::~HttpServer() = default;

int HttpServer::Bind(const std::string &address, int port) {
    int bound = port;
    if (port == 0)
        bound = server_->bind_to_any_port(address);
    else if (!server_->bind_to_port(address, port))
        bound = -1;
    if (bound <= 0)
        throw std::runtime_error("cannot listen on " + address + " port " + std::to_string(port) +
                                 (errno ? std::string(": ") + std::strerror(errno) : ""));
    return bound;
}

void HttpServer::Serve(AccessPolicy policy) {
    policy_ = std::move(policy);
    serving_ = true;
    server_->listen_after_bind();
    served_ = true;
}

void HttpServer::Stop() {
    state_.Stop(); // ends the event streams, so the workers can be joined
    // A stop before the server runs would be lost: wait (boundedly) until
    // Serve has started it.
    for (int i = 0; i < 5000 && serving_ && !served_ && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
}

void HttpServer::Routes() {
    httplib::Server &s = *server_;
    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        const std::string host = req.get_header_value("Host"),
                          origin = req.get_header_value("Origin"),
                          site = req.get_header_value("Sec-Fetch-Site"),
                          type = req.get_header_value("Content-Type"),
                          cookie = req.get_header_value("Cookie"),
                          token = req.get_param_value("token");
        const Verdict v =
            CheckRequest(policy_, {req.method, host, origin, site, type, cookie, token});
        if (v.status == 0)
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = v.status;
        res.set_content(v.reason + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });

    for (std::size_t i = 0; i < kWebAssetCount; ++i) {
        const WebAsset &a = kWebAssets[i];
        const auto serve = [this, &a](const httplib::Request &req, httplib::Response &res) {
            // The token of the printed URL becomes a cookie, and leaves the
            // address bar.
            if (!policy_.token.empty() && req.has_param("token")) {
                res.set_header("Set-Cookie", TokenCookie(policy_.port) + "=" + policy_.token +
                                                 "; Path=/; HttpOnly; SameSite=Strict");
                res.set_redirect(req.path, 303);
                return;
            }
            res.set_content(a.data, a.size, a.contentType);
        };
        s.Get(a.path, serve);
        if (std::strcmp(a.path, "/index.html") == 0)
            s.Get("/", serve);
    }

    s.Get("/api/limits",
          [](const httplib::Request &, httplib::Response &res) { Answer(res, 200, Limits()); });

    s.Post("/api/command", [this](const httplib::Request &req, httplib::Response &res) {
        Command c;
        std::string why = ParseCommand(req.body, c);
        if (!why.empty())
            return Answer(res, 400, {{"error", why}});
        why = source_.Apply(c);
        if (!why.empty())
            return Answer(res, 409, {{"error", why}});
        Answer(res, 200, {{"ok", true}});
    });

    s.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) {
        if (++streams_ > kMaxStreams) {
            --streams_;
            res.status = 503;
            res.set_content("too many panels open at once\n", "text/plain; charset=utf-8");
            return;
        }
        auto stream = std::make_shared<Stream>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink &sink) {
                return StreamStep(state_, *stream, sink);
            },
            [this](bool) { --streams_; });
    });
}

} // namespace panel
