// The panel's doors: changes only by POST and only from the panel's own pages, and every answer
// locked against foreign scripts, framing, caching and sniffing.
#include <gtest/gtest.h>

#include <regex>

#include "web/PanelSupport.h"

namespace Brimwell::Test {
namespace {

// Exact JSON bodies of the two refusals. Tests compare them byte for byte.
const std::string kNotAllowed = R"({"error":"Method not allowed","ok":false})";
const std::string kForbidden = R"({"error":"Forbidden","ok":false})";

class PanelDoors : public PanelServer {
protected:
    // A request as a browser on http://127.0.0.1:<panel port> would send it.
    std::string browserRequest(const std::string& method, const std::string& path, const std::string& origin,
                               const std::string& body = "") {
        // Host names the panel's own address and the cookie carries the fixture's session.
        std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panelPort) +
                          "\r\nCookie: bw_panel_sess=" + session + "\r\n";
        // The Origin header is sent only when one is given, so an empty origin stands for a script
        // that sends none.
        if (!origin.empty()) raw += "Origin: " + origin + "\r\n";
        if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return raw + "\r\n" + body;
    }

    // Counts privilege keys through the read API. Unchanged counts prove that refused requests
    // created nothing.
    size_t keyCount() { return api("privkeys").json()["data"].size(); }
};

TEST_F(PanelDoors, GetAndForeignOriginCreateNothing) {
    const size_t before = keyCount();
    const std::string own = "http://127.0.0.1:" + std::to_string(panelPort);
    struct Case {
        std::string method, origin;
        int status;
        std::string body;
    };
    // GET and HEAD get 405 even from the panel's own origin. A POST gets 403 when its origin
    // differs from the panel's by port, scheme, or a trailing slash, or when the origin is "null"
    // or another site.
    const Case refused[] = {
        {"GET", "", 405, kNotAllowed},
        {"HEAD", "", 405, kNotAllowed},
        {"GET", own, 405, kNotAllowed},
        {"POST", "http://evil.example", 403, kForbidden},
        {"POST", "http://127.0.0.1:" + std::to_string(panelPort + 1), 403, kForbidden},  // another port
        {"POST", "https://127.0.0.1:" + std::to_string(panelPort), 403, kForbidden},     // another scheme
        {"POST", own + "/", 403, kForbidden},
        {"POST", "null", 403, kForbidden},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.method + " from " + c.origin);
        const HttpReply reply =
            httpExchange(panelPort, browserRequest(c.method, "/api/privkey_create", c.origin, "type=mod"));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // The Allow header appears only on 405 answers, and it names POST alone.
        EXPECT_EQ(reply.header("Allow"), c.status == 405 ? "POST" : "");
    }
    EXPECT_EQ(keyCount(), before);

    // The panel's own page (the host compared without regard to case), and scripts without Origin.
    for (const std::string& origin : {own, "HTTP://127.0.0.1:" + std::to_string(panelPort), std::string()}) {
        const HttpReply reply =
            httpExchange(panelPort, browserRequest("POST", "/api/privkey_create", origin, "type=mod"));
        EXPECT_EQ(reply.json()["ok"], true) << origin << reply.body;
    }
    EXPECT_EQ(keyCount(), before + 3);
}

TEST_F(PanelDoors, ChangesNeedPostWhileReadsAnswerAnyMethod) {
    session = login();
    for (const char* endpoint :
         {"kick", "privkey_create", "privkey_revoke", "bottoken_create", "bottoken_revoke", "vserver_create",
          "vserver_update", "vserver_delete", "vserver_stop", "vserver_start", "logout"}) {
        // Every change endpoint refuses GET with 405, even with id and clientId given. The
        // following checks show that the server still runs and still has one virtual server, so
        // none of them acted.
        const HttpReply reply =
            httpExchange(panelPort, request("GET", std::string("/api/") + endpoint, "id=1&clientId=1", session));
        EXPECT_EQ(reply.status, 405) << endpoint;
        EXPECT_EQ(reply.body, kNotAllowed) << endpoint;
    }
    EXPECT_TRUE(vs->running());
    EXPECT_EQ(ts->server().listVirtualServers().size(), 1u);
    for (const char* endpoint : {"dashboard", "users", "channels", "privkeys", "bottokens", "vservers"}) {
        EXPECT_EQ(httpExchange(panelPort, request("GET", std::string("/api/") + endpoint, "", session)).json()["ok"],
                  true)
            << endpoint;
    }
    EXPECT_EQ(httpExchange(panelPort, request("GET", "/api/history?vserver=1", "", session)).json()["ok"], true);
    // Whatever the method, a request from another site gets nothing, not even a read.
    EXPECT_EQ(httpExchange(panelPort, browserRequest("GET", "/api/vservers", "http://evil.example")).status, 403);
    EXPECT_EQ(httpExchange(panelPort, browserRequest("POST", "/api/logout", "http://evil.example")).status, 403);
    // Read endpoints also answer POST.
    EXPECT_EQ(httpExchange(panelPort, request("POST", "/api/users", "", session)).status, 200);
}

// What counts as the panel's own origin, for a panel behind other names and a TLS proxy.
TEST_F(PanelDoors, OwnOriginFollowsTheHostHeader) {
    // Calling handle directly allows any Host header, or none at all, without a socket.
    WebPanel& panel = *ts->server().webPanel();
    const std::string token = panel.createSession();
    struct Case {
        std::string host, origin, forwardedProto;
        bool passes;
    };
    // The host compares without regard to case, and the port must match exactly. X-Forwarded-Proto
    // https, in any case, makes the own scheme https, so an http origin then fails. Without that
    // header, an https origin fails. With no Host header, nothing passes.
    const Case cases[] = {
        {"panel.example:9380", "http://panel.example:9380", "", true},
        {"Panel.Example:9380", "http://panel.example:9380", "", true},
        {"panel.example", "http://panel.example", "", true},
        {"panel.example", "https://panel.example", "https", true},
        {"panel.example", "https://panel.example", "HTTPS", true},
        {"panel.example", "http://panel.example", "https", false},
        {"panel.example", "https://panel.example", "", false},
        {"panel.example:9380", "http://panel.example:93800", "", false},
        {"panel.example:9380", "http://panel.example", "", false},
        {"panel.example:9380", "http://other.example:9380", "", false},
        {"", "http://panel.example:9380", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " / " + c.origin + " / " + c.forwardedProto);
        HttpRequest request;
        request.method = "POST";
        request.path = "/api/users";
        request.cookies["bw_panel_sess"] = token;
        if (!c.host.empty()) request.headers["host"] = c.host;
        request.headers["origin"] = c.origin;
        if (!c.forwardedProto.empty()) request.headers["x-forwarded-proto"] = c.forwardedProto;
        EXPECT_EQ(panel.handle(request).status, c.passes ? 200 : 403);
    }
}

TEST_F(PanelDoors, EveryAnswerIsLockedDown) {
    session = login();
    // These five headers must close every response head, in this order.
    const std::string lockedDown =
        "Content-Security-Policy: default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "X-Frame-Options: DENY\r\n"
        "Cache-Control: no-store";
    struct Case {
        std::string raw;
        int status;
        std::string contentType;
    };
    const std::string html = "text/html; charset=utf-8", js = "text/javascript; charset=utf-8";
    // The cases cover pages, scripts, the stylesheet, an unknown path answered as HTML, JSON
    // answers including 401 without a session and 405, and a 400 for an unparseable
    // Content-Length.
    const Case cases[] = {
        {request("GET", "/"), 200, html},
        {request("GET", "/panel", "", session), 200, html},
        {request("GET", "/panel"), 200, html},
        {request("GET", "/login.js"), 200, js},
        {request("GET", "/panel.js"), 200, js},
        {request("GET", "/panel.css"), 200, "text/css; charset=utf-8"},
        {request("GET", "/nowhere"), 404, html},
        {request("POST", "/api/users", "", session), 200, "application/json"},
        {request("GET", "/api/users"), 401, "application/json"},
        {request("GET", "/api/kick", "", session), 405, "application/json"},
        {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, html},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw.substr(0, c.raw.find('\r')));
        const HttpReply reply = httpExchange(panelPort, c.raw);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), c.contentType);
        // ends_with checks both the order of the headers and that nothing follows them.
        EXPECT_TRUE(reply.head.ends_with(lockedDown)) << reply.head;
    }

    // The pages hold no code or style of their own and name no other host: all comes from here.
    for (const auto& [path, cookie] : {std::pair<std::string, std::string>{"/", ""}, {"/panel", session}}) {
        const std::string page = httpExchange(panelPort, request("GET", path, "", cookie)).body;
        SCOPED_TRACE(path);
        // This matches a <script tag whose attributes hold no src starting at "/", meaning an
        // inline script.
        EXPECT_FALSE(std::regex_search(page, std::regex("<script(?![^>]*\\bsrc=\"/)"))) << "inline script";
        // Case-insensitive search for a style element, a style attribute, an on-event handler
        // attribute, or "//" before a letter. That last pattern is how a URL naming another host
        // would begin.
        EXPECT_FALSE(std::regex_search(page, std::regex("<style|\\sstyle=|\\son[a-z]+=|//[a-z]", std::regex::icase)));
        // The stylesheet must be loaded from the panel's own /panel.css.
        EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/panel.css\">"), std::string::npos);
    }
}

}  // namespace
}  // namespace Brimwell::Test
