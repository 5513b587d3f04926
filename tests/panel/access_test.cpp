// The panel's access rules: Host, Origin, token and the kind of request.
#include "access.h"
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using panel::AccessPolicy;
using panel::CheckRequest;
using panel::MakePolicy;
using panel::Options;
using panel::RequestFacts;

// Makes the policy for a panel on port 8055; options not set here keep their defaults.
AccessPolicy Policy(const std::string &address, std::string token = "",
                    std::vector<std::string> hosts = {}) {
    Options o;
    o.address = address;
    o.allowHosts = std::move(hosts);
    return MakePolicy(o, 8055, std::move(token));
}

// Holds the fields of one request. The tables fill it by position or by name, and the member order
// matters to both, since designated initializers must follow it too.
struct Facts {
    std::string method = "GET", host{}, origin{}, site{}, type{}, cookie{}, query{};
};

// Gives 0 for an admitted request, otherwise the HTTP status it is refused with.
int Status(const AccessPolicy &p, const Facts &f) {
    return CheckRequest(p,
                        RequestFacts{f.method, f.host, f.origin, f.site, f.type, f.cookie, f.query})
        .status;
}

TEST(PanelAccess, HostMustNameThisServer) {
    struct Case {
        std::string address;
        std::vector<std::string> allow;
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", {}, "127.0.0.1:8055", 0},
        {"127.0.0.1", {}, "LOCALHOST:8055", 0},
        {"127.0.0.1", {}, "[::1]:8055", 0},
        {"127.0.0.1", {}, "127.0.0.1:8056", 421},        // another port
        {"127.0.0.1", {}, "127.0.0.1", 421},             // port left out: 80 is meant
        {"127.0.0.1", {}, "attacker.example:8055", 421}, // a rebound name
        {"127.0.0.1", {}, "", 421},
        {"127.0.0.2", {}, "127.0.0.2:8055", 0},
        {"127.0.0.2", {}, "localhost:8055", 421}, // not the default loopback
        {"192.0.2.7", {"panel.lan"}, "panel.lan:8055", 0},
        {"0.0.0.0", {}, "192.0.2.7:8055", 0}, // any address: any IP literal
        {"0.0.0.0", {}, "[2001:db8::1]:8055", 0},
        {"0.0.0.0", {}, "192.0.2.7:9999", 421},
        {"0.0.0.0", {}, "attacker.example:8055", 421},
        {"::", {}, "999.1.1.1:8055", 421},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address + " " + c.host);
        EXPECT_EQ(Status(Policy(c.address, "", c.allow), {.host = c.host}), c.status);
    }
}

// A browser can send a form or plain text body to another site without asking first, but not a
// JSON one, which is why commands need both the JSON type and the panel's own Origin.
TEST(PanelAccess, ForeignOriginsAndFormsCannotCommand) {
    const AccessPolicy p = Policy("127.0.0.1");
    const std::string host = "127.0.0.1:8055", own = "http://127.0.0.1:8055";
    struct Case {
        const char *what;
        Facts r;
        int status;
    };
    // The Origin must match in scheme, host and port, and a POST without one is refused, while a
    // GET may leave it out. The cross-site row has the right Origin and fails on the site field
    // alone; an empty site field is accepted.
    const Case cases[] = {
        {"own page", {"POST", host, own, "same-origin", "application/json"}, 0},
        {"charset given", {"POST", host, own, "", "application/json; charset=utf-8"}, 0},
        {"foreign page", {"POST", host, "http://attacker.example", "", "application/json"}, 403},
        {"https twin", {"POST", host, "https://127.0.0.1:8055", "", "application/json"}, 403},
        {"opaque origin", {"POST", host, "null", "", "application/json"}, 403},
        {"no origin", {"POST", host, "", "", "application/json"}, 403},
        {"cross-site fetch", {"POST", host, own, "cross-site", "application/json"}, 403},
        {"form body", {"POST", host, own, "", "application/x-www-form-urlencoded"}, 415},
        {"text body", {"POST", host, own, "", "text/plain"}, 415},
        {"other method", {"PUT", host, own, "", "application/json"}, 405},
        {"foreign GET", {"GET", host, "http://attacker.example"}, 403},
        {"plain GET", {"GET", host}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Status(p, c.r), c.status) << c.what;
}

TEST(PanelAccess, TokenInCookieOrQueryWhenRequired) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const AccessPolicy p = Policy("127.0.0.2", token);
    // Browsers share cookies between the ports of a host, so the port in the cookie name keeps two
    // panels from overwriting each other's token.
    const std::string host = "127.0.0.2:8055", cookie = "hidcard_panel_token_8055=" + token;
    EXPECT_EQ(Status(p, {.host = host}), 403);
    EXPECT_EQ(Status(p, {.host = host, .query = token}), 0);
    EXPECT_EQ(Status(p, {.host = host, .cookie = cookie}), 0);
    EXPECT_EQ(Status(p, {.host = host, .cookie = "a=b; " + cookie}), 0);
    // Another panel's cookie, a near miss, a prefix.
    EXPECT_EQ(Status(p, {.host = host, .cookie = "hidcard_panel_token_8056=" + token}), 403);
    // Same length as the token but shifted by one character, so a check of the length alone would
    // let it through.
    EXPECT_EQ(Status(p, {.host = host, .query = token.substr(1) + "0"}), 403);
    EXPECT_EQ(Status(p, {.host = host, .query = token.substr(0, 16)}), 403);
    // The token does not excuse a foreign Host.
    EXPECT_EQ(Status(p, {.host = "attacker.example:8055", .query = token}), 421);
}

TEST(PanelAccess, TokensAreFreshAndFilesChecked) {
    const std::string a = panel::GenerateToken(), b = panel::GenerateToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // No character outside the lowercase hex digits may be found.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);

    const std::string path = testing::TempDir() + "panel_token";
    // The temporary stream is destroyed at the end of the statement, so the text is on file before
    // ReadTokenFile opens it. Each call replaces the old content.
    const auto write = [&](const std::string &text) { std::ofstream(path) << text; };
    write("s3cret-token_0123456789\nsecond line\n");
    // Only the first line counts, without its line break.
    EXPECT_EQ(panel::ReadTokenFile(path), "s3cret-token_0123456789");
    // A semicolon separates cookies, so a token containing one could not travel in a cookie. The
    // empty text stands for a file without a first line.
    for (const char *bad : {"short\n", "with blank 0123456789\n", "semi;colon0123456789\n", ""}) {
        write(bad);
        EXPECT_THROW(panel::ReadTokenFile(path), std::runtime_error) << bad;
    }
    std::remove(path.c_str());
    // Caught by hand instead of with EXPECT_THROW, because the message has to name the path.
    try {
        panel::ReadTokenFile(path);
        FAIL() << "a missing file was read";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

} // namespace
