// Who may use the panel: the checks every request passes before any route
// sees it, free of HTTP so they are tested alone.
//
//  - Host must name this server (the listen address, localhost for loopback,
//    the names of -H, or any IP address when listening on all of them), so a
//    page on another site that rebinds its own name to us is refused.
//  - Origin, when the browser sends one, must be this server's own; a POST
//    must carry it and a JSON body, so a foreign page cannot drive outputs.
//  - With a token, every request carries it (cookie, or ?token= once).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace panel {

struct Options;

struct AccessPolicy {
    std::string token;              // empty: none needed
    std::vector<std::string> hosts; // accepted Host values, lower case, with the port
    bool anyAddressHost = false;    // listening on all addresses: any IP literal host
    int port = 0;
};

// The policy of a server listening as o says on port, with token ("" for none).
AccessPolicy MakePolicy(const Options &o, int port, std::string token);

struct RequestFacts {
    std::string_view method;
    std::string_view host;         // the Host header ("" when missing)
    std::string_view origin;       // the Origin header ("" when missing)
    std::string_view fetchSite;    // Sec-Fetch-Site ("" when missing)
    std::string_view contentType;  // of a POST body
    std::string_view cookieHeader; // the whole Cookie header
    std::string_view queryToken;   // ?token=
};

struct Verdict {
    int status = 0; // 0: allowed; else the HTTP status to answer with
    std::string reason;
};

Verdict CheckRequest(const AccessPolicy &policy, const RequestFacts &r);

// The name of the cookie that carries the token to the server on port
// (cookies do not tell ports apart, so two panels on one host keep theirs).
std::string TokenCookie(int port);
// The value of cookie name in a Cookie header, "" when absent.
std::string_view CookieValue(std::string_view header, std::string_view name);

// 32 hexadecimal digits from the kernel's random source.
std::string GenerateToken();
// The first line of path, at least 16 characters of A-Z a-z 0-9 - . _ ~;
// throws std::runtime_error with a message naming the file otherwise.
std::string ReadTokenFile(const std::string &path);

} // namespace panel
