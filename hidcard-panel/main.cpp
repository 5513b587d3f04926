// hidcard-panel: a live test panel of the cards, served to a browser.
#include "access.h"
#include "card_source.h"
#include "http_server.h"
#include "options.h"
#include "panel_state.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <pthread.h>
#include <thread>

namespace {

std::string UrlHost(const std::string &address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

int Run(const panel::Options &o) {
    // SIGINT and SIGTERM are taken by sigwait below; every thread started
    // from here on inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a connection the browser has closed then fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    // A token file counts on every address, loopback included. Without one, a loopback address
    // leaves the token empty.
    std::string token;
    if (!o.tokenFile.empty())
        token = panel::ReadTokenFile(o.tokenFile);
    else if (!panel::IsDefaultLoopback(o.address))
        token = panel::GenerateToken();

    panel::PanelState state;
    panel::CardSource source(state);
    panel::HttpServer http(state, source);
    // Binding comes first because the URL and the policy need the real port when o.port is 0.
    const int port = http.Bind(o.address, o.port);
    const std::string url = "http://" + UrlHost(o.address) + ":" + std::to_string(port) + "/";
    if (token.empty())
        std::printf("hidcard-panel: open %s in a browser\n", url.c_str());
    else if (o.tokenFile.empty())
        std::printf("hidcard-panel: open %s?token=%s in a browser\n", url.c_str(), token.c_str());
    else
        std::printf("hidcard-panel: open %s?token=TOKEN in a browser, TOKEN from %s\n", url.c_str(),
                    o.tokenFile.c_str());
    // Output to a pipe or file is buffered, and sigwait below would hold the URL back until exit.
    std::fflush(stdout);

    // Started before the server thread exists: if this throws, no joinable std::thread is
    // destroyed on the way out, which would terminate the process.
    source.Start();
    std::thread server([&] { http.Serve(panel::MakePolicy(o, port, token)); });
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // The card thread keeps running until the server has been joined, so a request still waiting
    // in Apply gets its answer.
    http.Stop();
    server.join();
    source.Stop();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    panel::Options o;
    const int status = panel::ParseOptions(argc, argv, o);
    if (status >= 0)
        return status;
    try {
        return Run(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "hidcard-panel: %s\n", e.what());
        return 1;
    }
}
