/*
 * Tests the web client's HTTP side against the fixture's running server, over real sockets. It
 * covers the status, content type and a marker in the body of each served file, and the security
 * headers on every reply. It also covers refusals of other paths, of other methods, of an
 * oversized request, and of broken WebSocket upgrades. Requests come from the fixture's get(),
 * which sends the Host the server's own port gives. httpExchange returns the reply's status,
 * headers and body.
 */
#include <gtest/gtest.h>

#include "webclient/WebClientSupport.h"

namespace Brimwell::Test {
namespace {

using WebClientPages = WebClientServer;

TEST_F(WebClientPages, ServesEachFileWithItsTypeAndTheLockedDownHeaders) {
    struct Case {
        const char* path;
        const char* contentType;
        const char* contains;
    };
    const Case cases[] = {
        {"/", "text/html; charset=utf-8", "<script defer src=\"/app.js\"></script>"},
        {"/index.html", "text/html; charset=utf-8", "<title>Brimwell</title>"},
        {"/app.js", "text/javascript; charset=utf-8", "'use strict';"},
        {"/app.css", "text/css; charset=utf-8", "prefers-color-scheme"},
        {"/worklet.js", "text/javascript; charset=utf-8", "registerProcessor('playback'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpReply reply = httpExchange(webPort, get(c.path));
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), c.contentType);
        EXPECT_NE(reply.body.find(c.contains), std::string::npos);
        // The expected policy puts the request's Host into connect-src for both ws and wss. That
        // lets the page open its WebSocket back to the address it was loaded from.
        EXPECT_EQ(reply.header("Content-Security-Policy"),
                  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self'; "
                  "connect-src 'self' ws://" + host + " wss://" + host +
                      "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    }
}

TEST_F(WebClientPages, OtherPathsAndMethodsAreRefusedWithTheSameHeaders) {
    const HttpReply missing = httpExchange(webPort, get("/panel"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("X-Frame-Options"), "DENY");
    const HttpReply post = httpExchange(webPort, get("/", {}, "POST"));
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("Allow"), "GET");
    // One header line of 9000 bytes with no colon must be refused as a bad request rather than
    // served.
    EXPECT_EQ(httpExchange(webPort, "GET / HTTP/1.1\r\n" + std::string(9000, 'x') + "\r\n\r\n").status, 400);
}

TEST_F(WebClientPages, AHostThatCouldWidenThePolicyIsLeftOut) {
    // The Host holds a semicolon and a directive. Copied into connect-src, it would add script-src
    // * to the policy, so the test expects connect-src to fall back to 'self' alone.
    const HttpReply reply = httpExchange(webPort, "GET / HTTP/1.1\r\nHost: x; script-src *\r\n\r\n");
    ASSERT_EQ(reply.status, 200);
    const std::string csp = reply.header("Content-Security-Policy");
    EXPECT_NE(csp.find("connect-src 'self'; "), std::string::npos) << csp;
    EXPECT_EQ(csp.find("script-src *"), std::string::npos) << csp;
}

TEST_F(WebClientPages, RefusesBadUpgradesAsTheRfcSays) {
    struct Case {
        const char* what;
        std::string header;
        std::string value;
        int status;
    };
    const Case cases[] = {
        {"no key", "Sec-WebSocket-Key", "", 400},
        {"a key of 15 bytes", "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j", 400},
        {"version 8", "Sec-WebSocket-Version", "8", 426},
        {"a foreign origin", "Origin", "http://evil.example", 403},
        {"no upgrade", "Upgrade", "", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto headers = upgradeHeaders();
        // Each case breaks one header of a valid upgrade: it removes the header and, when the
        // value is non-empty, adds it back with that value. An empty value leaves the header
        // absent.
        std::erase_if(headers, [&](const auto& h) { return h.first == c.header; });
        if (!c.value.empty()) headers.emplace_back(c.header, c.value);
        const HttpReply reply = httpExchange(webPort, get("/ws", headers));
        EXPECT_EQ(reply.status, c.status) << reply.head;
        // Only the 426 reply for an unsupported version names version 13. Every other refusal must
        // carry no such header.
        EXPECT_EQ(reply.header("Sec-WebSocket-Version"), c.status == 426 ? "13" : "");
    }
}

}  // namespace
}  // namespace Brimwell::Test
