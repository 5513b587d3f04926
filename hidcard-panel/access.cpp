/*
 * Judges requests by their headers before they may reach the panel, and makes or reads the token
 * that can be required of them. MakePolicy turns the options, the port and a token into an
 * AccessPolicy; CheckRequest holds one request against it and returns the first objection, or a
 * verdict with status 0. Policy names and incoming Host values are both lowered and carry the
 * port, so plain string equality decides. No state is kept between calls.
 */
#include "access.h"

#include "options.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>

namespace panel {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    // tolower takes only unsigned char values and EOF, so a byte above 0x7F must not reach it as a
    // negative char.
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "name:port" as a browser writes it in Host, IPv6 literals in brackets.
std::string HostValue(std::string_view name, int port) {
    std::string n = Lower(name);
    // A colon marks an IPv6 literal: "::1" on port 8080 becomes "[::1]:8080", and a name already
    // in brackets stays as it is.
    if (n.find(':') != std::string::npos && n.front() != '[')
        n = "[" + n + "]";
    return n + ":" + std::to_string(port);
}

// IPv6 counts only in brackets, as Host writes it; a bare "::1" goes to the IPv4 test and fails.
// The copy gives inet_pton the terminating NUL a string_view lacks.
bool IsIpLiteral(std::string_view name) {
    std::string n(name);
    unsigned char buf[sizeof(in6_addr)];
    if (n.size() > 2 && n.front() == '[' && n.back() == ']')
        return inet_pton(AF_INET6, n.substr(1, n.size() - 2).c_str(), buf) == 1;
    return inet_pton(AF_INET, n.c_str(), buf) == 1;
}

// Comparing in time that does not depend on where the first difference is.
bool SameSecret(std::string_view a, std::string_view b) {
    // The loop reads b at a's indices, so the lengths must be equal before it starts.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    // Differences are gathered with OR and looked at only after the last byte; an early exit would
    // show how much of the token matched.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool HostAllowed(const AccessPolicy &p, std::string_view host) {
    if (host.empty())
        return false;
    std::string h = Lower(host);
    // A browser leaves out the port when it is the scheme's default.
    if (p.port == 80 && h.rfind(':') == std::string::npos)
        h += ":80";
    else if (p.port == 80 && h.front() == '[' && h.back() == ']')
        h += ":80";
    for (const std::string &ok : p.hosts)
        if (h == ok)
            return true;
    if (!p.anyAddressHost)
        return false;
    const std::string suffix = ":" + std::to_string(p.port);
    if (h.size() <= suffix.size() || h.compare(h.size() - suffix.size(), suffix.size(), suffix))
        return false;
    return IsIpLiteral(std::string_view(h).substr(0, h.size() - suffix.size()));
}

} // namespace

AccessPolicy MakePolicy(const Options &o, int port, std::string token) {
    AccessPolicy p;
    p.token = std::move(token);
    p.port = port;
    const bool wildcard = o.address == "0.0.0.0" || o.address == "::" || o.address == "[::]";
    p.anyAddressHost = wildcard;
    // No client names a wildcard address in Host, so it is not listed; anyAddressHost accepts IP
    // literals instead.
    if (!wildcard)
        p.hosts.push_back(HostValue(o.address, port));
    if (IsDefaultLoopback(o.address)) {
        for (const char *name : {"127.0.0.1", "localhost", "::1"}) {
            const std::string h = HostValue(name, port);
            // The listen address is already first in the list and is not added twice.
            if (h != p.hosts.front())
                p.hosts.push_back(h);
        }
    }
    for (const std::string &name : o.allowHosts)
        p.hosts.push_back(HostValue(name, port));
    return p;
}

std::string TokenCookie(int port) {
    return "hidcard_panel_token_" + std::to_string(port);
}

// The result points into header and lives no longer than it does. The first cookie of that name
// wins, and only the first '=' splits, so "a=1; t=x=y" gives "x=y" for t.
std::string_view CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t semi = header.find(';');
        std::string_view item = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name)
            return item.substr(eq + 1);
    }
    return {};
}

// The order matters: Origin is compared with the request's own Host, which proves something only
// after HostAllowed has accepted that Host.
Verdict CheckRequest(const AccessPolicy &p, const RequestFacts &r) {
    if (!HostAllowed(p, r.host))
        return {421, "this server is not reached by that name"};
    if (!r.origin.empty() && Lower(r.origin) != "http://" + Lower(r.host))
        return {403, "requests from another site are refused"};
    if (r.fetchSite == "cross-site")
        return {403, "requests from another site are refused"};
    // Either the cookie or the query parameter is enough; an empty policy token turns the test
    // off.
    if (!p.token.empty() &&
        !SameSecret(CookieValue(r.cookieHeader, TokenCookie(p.port)), p.token) &&
        !SameSecret(r.queryToken, p.token))
        return {403, "this server needs its token: open the URL that hidcard-panel printed"};
    if (r.method == "POST") {
        // The Origin test above lets a missing header pass, so that a plain GET works; a POST is
        // held to more.
        if (r.origin.empty())
            return {403, "a command must come from the panel's own page"};
        // Parameters are cut off: "application/json;charset=utf-8" is compared as
        // "application/json".
        const std::string_view type = r.contentType.substr(0, r.contentType.find(';'));
        if (Lower(type) != "application/json")
            return {415, "commands are JSON"};
    } else if (r.method != "GET" && r.method != "HEAD") {
        return {405, "only GET and POST are served"};
    }
    return {};
}

std::string GenerateToken() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
    // it has.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("cannot make a token: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7", and 16 bytes make 32 digits.
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

std::string ReadTokenFile(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read token file " + path + ": " + std::strerror(errno));
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        std::fprintf(stderr,
                     "hidcard-panel: warning: token file %s can be read by others (chmod 600 it)\n",
                     path.c_str());
    std::string line;
    // An empty file leaves line empty, which the length check below turns into the error.
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Characters that travel unchanged in a URL and in a cookie.
    bool plain = true;
    for (unsigned char c : line)
        plain = plain && (std::isalnum(c) || std::strchr("-._~", c) != nullptr);
    if (line.size() < 16 || !plain)
        throw std::runtime_error("the token in " + path +
                                 " must be at least 16 characters of A-Z a-z 0-9 - . _ ~");
    return line;
}

} // namespace panel
