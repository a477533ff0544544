/*
 * Tests the panel in two ways. Over real HTTP it uses request, httpExchange and the fixture's
 * api(), which logs in once and reuses the session. Directly, it calls WebPanel::handle with
 * HttpRequest values from apiRequest, which skips sockets and parsing. The direct path lets a test
 * fix the clock, mint a session with createSession, build panels with a null server or database,
 * or hammer one panel from several threads. Replies are compared as exact JSON strings, so key
 * order and every character count.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/Files.h"
#include "web/PanelSupport.h"

namespace Brimwell::Test {
namespace {

using namespace std::string_literals;

// The error bodies put "error" before "ok", while the success bodies below put "ok" first;
// exact-string comparisons depend on that order.
const std::string kUnauthorized = R"({"error":"Unauthorized","ok":false})";
// The success body with no data, expected from login, logout, kick, the revokes and the vserver
// actions.
const std::string kNull = R"({"ok":true,"data":null})";

// Builds a request as it would look after parsing: the session goes into the cookie map under
// bw_panel_sess and the form is already decoded. An empty session leaves no cookie, so the request
// is unauthenticated.
HttpRequest apiRequest(const std::string& endpoint, const std::string& session,
                       std::unordered_map<std::string, std::string> form = {}) {
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/" + endpoint;
    if (!session.empty()) request.cookies["bw_panel_sess"] = session;
    request.form = std::move(form);
    return request;
}

using WebPanelLogin = PanelServer;

TEST_F(WebPanelLogin, CookieLifecycle) {
    // A GET to the login endpoint gets 400 with "Method not allowed", whereas a GET to logout
    // further down gets 405.
    HttpReply get = httpExchange(panelPort, request("GET", "/api/login"));
    EXPECT_EQ(get.status, 400);
    EXPECT_EQ(get.body, R"({"error":"Method not allowed","ok":false})");

    // A wrong password, a missing password field and an empty body all get status 200 with an
    // error body and no cookie, so a failed login shows only in the JSON.
    for (const std::string body : {"password=wrong", "other=1", ""}) {
        SCOPED_TRACE(body);
        const HttpReply wrong = httpExchange(panelPort, request("POST", "/api/login", body));
        EXPECT_EQ(wrong.status, 200);
        EXPECT_EQ(wrong.body, R"({"error":"Invalid password","ok":false})");
        EXPECT_EQ(wrong.header("Set-Cookie"), "");
    }

    // The head up to Set-Cookie must match exactly. Content-Length 23 is the length of kNull:
    // braces 2, "ok" 4, "data" 6, true 4, null 4, two colons and one comma.
    const HttpReply ok = httpExchange(panelPort, request("POST", "/api/login", "password=" + formEncode(password)));
    EXPECT_EQ(ok.head.substr(0, ok.head.find("\r\nSet-Cookie")),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\nConnection: close");
    EXPECT_EQ(ok.body, kNull);
    const std::string cookie = ok.header("Set-Cookie");
    EXPECT_TRUE(std::regex_match(
        cookie, std::regex("bw_panel_sess=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400")))
        << cookie;
    // "bw_panel_sess=" is 14 characters, so the 32 hex characters after it are the token.
    const std::string token = cookie.substr(14, 32);

    EXPECT_EQ(httpExchange(panelPort, request("POST", "/api/users", "", token)).status, 200);
    // A link cannot log the administrator out.
    EXPECT_EQ(httpExchange(panelPort, request("GET", "/api/logout", "", token)).status, 405);
    EXPECT_EQ(httpExchange(panelPort, request("GET", "/api/users", "", token)).status, 200);
    // Logout expires the cookie with Max-Age=0, and the same token is refused afterwards, so the
    // session is dropped by the server and not only in the browser.
    const HttpReply out = httpExchange(panelPort, request("POST", "/api/logout", "", token));
    EXPECT_EQ(out.body, kNull);
    EXPECT_EQ(out.header("Set-Cookie"), "bw_panel_sess=; Path=/; Max-Age=0");
    const HttpReply after = httpExchange(panelPort, request("POST", "/api/users", "", token));
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, kUnauthorized);
}

TEST_F(WebPanelLogin, Routes) {
    const std::string token = login();
    // Pages redirect with a 200 and a meta refresh rather than a 3xx status; the cases below
    // expect these exact bodies.
    const std::string toPanel = "<meta http-equiv='refresh' content='0;url=/panel'>";
    const std::string toLogin = "<meta http-equiv='refresh' content='0;url=/'>";
    struct Case {
        std::string path;
        bool withSession;
        int status;
        std::string body;  // "" = a page with the panel's title
        std::string contentType;
    };
    const std::string htmlType = "text/html; charset=utf-8", jsonType = "application/json";
    // Routing is case-sensitive (/Panel is 404), ignores the query string (/login?next=1,
    // /panel?tab=users) and treats a trailing slash under /api as an unknown endpoint. An unknown
    // endpoint without a session is 401 before it is 404, so the session is checked before the
    // endpoint name.
    const Case cases[] = {
        {"/", false, 200, "", htmlType},
        {"/login", false, 200, "", htmlType},
        {"/", true, 200, toPanel, htmlType},
        {"/login?next=1", true, 200, toPanel, htmlType},
        {"/panel", false, 200, toLogin, htmlType},
        {"/panel?tab=users", true, 200, "", htmlType},
        {"/Panel", true, 404, "Not found", htmlType},
        {"/favicon.ico", false, 404, "Not found", htmlType},
        {"/api/users", false, 401, kUnauthorized, jsonType},
        {"/api/nope", false, 401, kUnauthorized, jsonType},
        {"/api/nope", true, 404, R"({"error":"Unknown endpoint","ok":false})", jsonType},
        {"/api/users/", true, 404, R"({"error":"Unknown endpoint","ok":false})", jsonType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.withSession ? " with session" : ""));
        const HttpReply reply = httpExchange(panelPort, request("GET", c.path, "", c.withSession ? token : ""));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), c.contentType);
        if (c.body.empty()) {
            EXPECT_NE(reply.body.find("<title>Brimwell Panel</title>"), std::string::npos);
        } else {
            EXPECT_EQ(reply.body, c.body);
        }
    }
    // A well-formed token that was never issued is refused like a missing one.
    EXPECT_EQ(httpExchange(panelPort, request("GET", "/api/users", "", std::string(32, '0'))).status, 401);

    // An empty path is the login page too (no browser sends one, a hand-made request may).
    WebPanel& panel = *ts->server().webPanel();
    // Only the method is set; the path stays empty, as no browser would send it.
    HttpRequest empty;
    empty.method = "GET";
    EXPECT_NE(panel.handle(empty).body.find("Sign In"), std::string::npos);
}

// A plain function over a global, so the test can move time by changing fixedNow after handing the
// function to setClockForTest.
int64_t fixedNow = 1'000'000;
int64_t fixedClock() { return fixedNow; }

TEST_F(WebPanelLogin, SessionsExpireAfterADay) {
    WebPanel& panel = *ts->server().webPanel();
    panel.setClockForTest(fixedClock);
    // The session is created after the clock is swapped, so its start is read from fixedClock.
    const std::string token = panel.createSession();
    // Created at 1,000,000, the session still works at 1,086,399 and is refused at 1,086,400,
    // exactly 86400 seconds later, the same figure as the cookie's Max-Age.
    fixedNow += 86399;
    EXPECT_EQ(panel.handle(apiRequest("users", token)).status, 200);
    fixedNow += 1;
    EXPECT_EQ(panel.handle(apiRequest("users", token)).status, 401);
}

using WebPanelApi = PanelServer;

TEST_F(WebPanelApi, DashboardUsersAndChannels) {
    client("alice");
    const uint32_t alice = ids["alice"];
    // With alice connected, users and slots are 1. The one privilege key exists from start-up, and
    // channels counts the Lobby; the fields of data appear in alphabetical order.
    EXPECT_EQ(
        api("dashboard").body,
        R"({"ok":true,"data":{"bottokens":0,"channels":1,"privkeys":1,"users":1,"vservers":[{"id":1,"maxSlots":64,"name":"VS","slots":1}]}})");
    EXPECT_EQ(
        api("users").body,
        fmt::format(
            R"({{"ok":true,"data":[{{"channelId":1,"channelName":"Lobby","clientId":{},"ip":"127.0.0.1","nickname":"alice","vsId":1}}]}})",
            alice));
    EXPECT_EQ(api("channels").body,
              R"({"ok":true,"data":[{"id":1,"maxUsers":0,"name":"Lobby","type":0,"userCount":1,"vsId":1}]})");
}

TEST_F(WebPanelApi, WithoutServerOrDatabase) {
    // Without a database, the dashboard still answers from the server but reports zero keys,
    // tokens and users. Each key or token endpoint answers "Database not available" even though no
    // form fields are given.
    WebPanel noDatabase(&ts->server(), nullptr);
    const std::string token = noDatabase.createSession();
    EXPECT_EQ(
        noDatabase.handle(apiRequest("dashboard", token)).body,
        R"({"ok":true,"data":{"bottokens":0,"channels":1,"privkeys":0,"users":0,"vservers":[{"id":1,"maxSlots":64,"name":"VS","slots":0}]}})");
    for (const char* endpoint :
         {"privkeys", "privkey_create", "privkey_revoke", "bottokens", "bottoken_create", "bottoken_revoke"}) {
        EXPECT_EQ(noDatabase.handle(apiRequest(endpoint, token)).body,
                  R"({"error":"Database not available","ok":false})")
            << endpoint;
    }
    // With a null server, every endpoint that reads or changes clients, channels or virtual
    // servers answers "Server not available".
    WebPanel noServer(nullptr, ts->server().database());
    const std::string other = noServer.createSession();
    for (const char* endpoint : {"users", "channels", "kick", "vservers", "vserver_create", "vserver_update",
                                 "vserver_delete", "vserver_stop", "vserver_start"}) {
        EXPECT_EQ(noServer.handle(apiRequest(endpoint, other)).body, R"({"error":"Server not available","ok":false})")
            << endpoint;
    }
}

TEST_F(WebPanelApi, KickReachesTheClient) {
    TestClient& alice = client("alice");
    EXPECT_EQ(api("kick").body, R"({"error":"Missing clientId","ok":false})");
    // An unknown id, a non-number, a value past the 32-bit range and an empty value all get the
    // same error as a failed kick.
    for (const std::string id : {"999999", "abc", "99999999999", ""}) {
        EXPECT_EQ(api("kick", "clientId=" + id).body, R"({"error":"User not found or kick failed","ok":false})") << id;
    }
    // A real kick returns success, logs the reason, closes alice's connection and removes her from
    // the virtual server.
    EXPECT_EQ(api("kick", "clientId=" + std::to_string(ids["alice"])).body, kNull);
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Disconnecting client {}: Kicked: Kicked by admin", ids["alice"])));
    EXPECT_TRUE(alice.waitClosed());
    EXPECT_EQ(vs->findClient(ids["alice"]), nullptr);
}

TEST_F(WebPanelApi, PrivilegeKeys) {
    // The 200-character description comes back cut to 128. A key created with type=owner is listed
    // with type serveradmin, as the checks on keys[1] show.
    nlohmann::json created = api("privkey_create", "type=owner&description=" + std::string(200, 'd')).json();
    ASSERT_TRUE(created["ok"].get<bool>()) << created;
    const std::string token = created["data"]["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(api("privkey_create", "type=mod").json()["ok"], true);

    const HttpReply list = api("privkeys");
    EXPECT_NE(list.body.find(R"("description":")" + std::string(128, 'd') + R"(","id":)"), std::string::npos);
    const nlohmann::json keys = list.json()["data"];
    // Three keys: the two created here plus the one from start-up.
    ASSERT_EQ(keys.size(), 3u);  // newest first; the start-up key last
    EXPECT_EQ(keys[0]["type"], "mod");
    EXPECT_EQ(keys[1]["type"], "serveradmin");
    EXPECT_EQ(keys[1]["token"], token);
    // The lambda collects the field names in the order nlohmann::json keeps them, which is sorted,
    // so the fields must be exactly these six.
    EXPECT_EQ(std::vector<std::string>({"createdAt", "description", "id", "token", "type", "used"}), [&] {
        std::vector<std::string> names;
        for (auto it = keys[1].begin(); it != keys[1].end(); ++it) names.push_back(it.key());
        return names;
    }());
    EXPECT_GT(keys[1]["createdAt"].get<int64_t>(), 0);

    EXPECT_EQ(api("privkey_revoke").body, R"({"error":"Missing id","ok":false})");
    // Revoking an id that does not exist still answers success.
    EXPECT_EQ(api("privkey_revoke", "id=987654").body, kNull);
    // A revoked key stays in the list with used set to true, yet the dashboard count drops from 3
    // to 2.
    EXPECT_EQ(api("privkey_revoke", "id=" + std::to_string(keys[1]["id"].get<int64_t>())).body, kNull);
    EXPECT_EQ(api("privkeys").json()["data"][1]["used"], true);
    EXPECT_EQ(api("dashboard").json()["data"]["privkeys"], 2);
}

// The database's failures are the server's to log, not the browser's to read.
TEST_F(WebPanelApi, ADatabaseFailureIsLoggedAndAnsweredWithoutItsText) {
    // Creating a bot token before the triggers exist gives bottoken_revoke a row to delete.
    ASSERT_EQ(api("bottoken_create", "bot_name=Kept").json()["ok"], true);
    for (const char* trigger :
         {"BEFORE INSERT ON PrivilegeKeys", "BEFORE INSERT ON BotTokens", "BEFORE DELETE ON BotTokens"}) {
        // Each trigger is named after its own timing clause and makes the matching insert or
        // delete abort with an SQLite error.
        sql(fmt::format("CREATE TRIGGER \"{}\" {} BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;", trigger, trigger));
    }
    const std::pair<std::string, std::string> writes[] = {
        {"privkey_create", "type=mod"}, {"bottoken_create", ""}, {"bottoken_revoke", "id=1"}};
    for (const auto& [endpoint, form] : writes) {
        SCOPED_TRACE(endpoint);
        // The reply is a 200 with a generic "Internal error"; the raised message appears only in
        // the log line, which names the endpoint.
        const HttpReply reply = api(endpoint, form);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"error":"Internal error","ok":false})");
        EXPECT_TRUE(ts->logs().waitFor("[WebPanel] Request /api/" + endpoint + " failed: SQLite error in ["));
    }
}

TEST_F(WebPanelApi, BotTokens) {
    // An empty bot_name falls back to "Panel Bot", and the token is "sghk_" followed by 32 hex
    // characters.
    nlohmann::json created = api("bottoken_create", "bot_name=&description=helper").json();
    ASSERT_TRUE(created["ok"].get<bool>()) << created;
    EXPECT_EQ(created["data"]["name"], "Panel Bot");
    const std::string token = created["data"]["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("sghk_[0-9a-f]{32}"))) << token;
    // A 70-character name is cut to 64.
    EXPECT_EQ(api("bottoken_create", "bot_name=" + std::string(70, 'n')).json()["data"]["name"], std::string(64, 'n'));

    const HttpReply list = api("bottokens");
    EXPECT_NE(list.body.find(R"({"active":true,"botName":"Panel Bot","createdAt":)"), std::string::npos) << list.body;
    const nlohmann::json tokens = list.json()["data"];
    ASSERT_EQ(tokens.size(), 2u);
    // The first token created is listed first, and a token never used shows lastUsedAt 0.
    EXPECT_EQ(tokens[0]["token"], token);
    EXPECT_EQ(tokens[0]["lastUsedAt"], 0);
    EXPECT_EQ(api("dashboard").json()["data"]["bottokens"], 2);

    EXPECT_EQ(api("bottoken_revoke").body, R"({"error":"Missing id","ok":false})");
    // Unlike privilege keys, a revoked bot token disappears from the list entirely.
    EXPECT_EQ(api("bottoken_revoke", "id=" + std::to_string(tokens[0]["id"].get<int64_t>())).body, kNull);
    const nlohmann::json after = api("bottokens").json()["data"];
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0]["token"], token);
}

// Binds port 0 so the system picks a port, reads the port back, and closes the socket when probe
// goes out of scope.
uint16_t freePort() {
    ListenError error = ListenError::None;
    Socket probe = listenTcp(0, error);
    return localPort(probe.fd());
}

TEST_F(WebPanelApi, VirtualServerLifecycle) {
    const uint16_t port = freePort();
    const std::string db = dir.file("vs2.db");
    // An empty name and a non-numeric maxSlots fall back to "Virtual Server 2" and 32, as the list
    // below shows; the new id is 2, next to the configured 1.
    nlohmann::json created =
        api("vserver_create", fmt::format("name=&maxSlots=abc&tcpPort={}&dbPath={}&serverPassword=pw", port, db))
            .json();
    ASSERT_TRUE(created["ok"].get<bool>()) << created;
    EXPECT_EQ(created["data"], (nlohmann::json{{"id", 2}, {"tcpPort", port}}));
    EXPECT_EQ(
        api("vservers").body,
        fmt::format(
            R"({{"ok":true,"data":[{{"dbPath":"","id":1,"maxSlots":64,"name":"VS","online":0,"running":true,"serverKey":"key","serverPassword":"","tcpPort":0,"welcomeMessage":"Welcome!"}},)"
            R"({{"dbPath":"{}","id":2,"maxSlots":32,"name":"Virtual Server 2","online":0,"running":true,"serverKey":"","serverPassword":"pw","tcpPort":{},"welcomeMessage":"Welcome!"}}]}})",
            db, port));

    EXPECT_EQ(api("vserver_update").body, R"({"error":"Missing id","ok":false})");
    EXPECT_EQ(api("vserver_update", "id=77").body, R"({"error":"VS not found","ok":false})");
    // 65538 would become 2 if cut to 16 bits, and 2 exists, so "VS not found" shows the id is not
    // wrapped.
    EXPECT_EQ(api("vserver_update", "id=65538").body, R"({"error":"VS not found","ok":false})");
    // An empty serverPassword and an invalid maxSlots leave the old values, pw and 32, while the
    // name changes.
    EXPECT_EQ(api("vserver_update", "id=2&name=Renamed&serverPassword=&maxSlots=x").body, kNull);
    const VirtualServerConfig updated = ts->server().findVirtualServer(2)->config();
    EXPECT_EQ(updated.name, "Renamed");
    EXPECT_EQ(updated.serverPassword, "pw");
    EXPECT_EQ(updated.maxSlots, 32);
    // The change is written to server.json in the server's directory.
    std::stringstream saved;
    saved << std::ifstream(ts->dir().file("server.json")).rdbuf();
    EXPECT_NE(saved.str().find("\"Renamed\""), std::string::npos);

    // Stopping a virtual server that is already stopped still answers success; only an unknown id
    // gets the error.
    EXPECT_EQ(api("vserver_stop", "id=2").body, kNull);
    EXPECT_EQ(api("vserver_stop", "id=2").body, kNull);
    EXPECT_EQ(api("vservers").json()["data"][1]["running"], false);
    EXPECT_EQ(api("vserver_stop", "id=9").body, R"({"error":"VS not found or already stopped","ok":false})");
    EXPECT_EQ(api("vserver_start", "id=2").body, kNull);
    EXPECT_EQ(api("vservers").json()["data"][1]["running"], true);
    EXPECT_EQ(api("vserver_start", "id=9").body, R"({"error":"VS not found or port already in use","ok":false})");

    // The port is now taken by virtual server 2.
    EXPECT_EQ(
        api("vserver_create", fmt::format("tcpPort={}&dbPath={}", port, dir.file("vs3.db"))).body,
        fmt::format("{{\"error\":\"Failed to create VS \xE2\x80\x93 port {} may already be in use\",\"ok\":false}}",
                    port));

    // After deletion the second delete finds nothing, and only the configured virtual server is
    // left.
    EXPECT_EQ(api("vserver_delete", "id=2").body, kNull);
    EXPECT_EQ(api("vserver_delete", "id=2").body, R"({"error":"VS not found","ok":false})");
    EXPECT_EQ(ts->server().listVirtualServers().size(), 1u);
}

// Found by fuzz_panel: a name with bytes that are not UTF-8 made the rewrite of server.json
// fail after it had emptied the file, so the next start refused it.
TEST_F(WebPanelApi, NamesThatAreNotUtf8KeepTheConfigurationWhole) {
    // The s suffix keeps the embedded NUL bytes; 0xA0 on its own is not valid UTF-8. The form goes
    // out unencoded, and the '=' and spaces stay part of the name because no '&' follows.
    const std::string name = "Ressage=}\0\xA0\0POST /api/vserver_stop "s;
    EXPECT_EQ(api("vserver_update", "id=1&name=" + name).body, kNull);
    EXPECT_EQ(ts->server().findVirtualServer(1)->config().name, name);
    const auto saved = nlohmann::json::parse(readFile(ts->dir().file("server.json")), nullptr, false);
    ASSERT_FALSE(saved.is_discarded());
    // The name in memory keeps the raw byte, while the file holds the UTF-8 replacement character
    // in its place.
    EXPECT_EQ(saved["virtualServers"][0]["name"], "Ressage=}\0\xEF\xBF\xBD\0POST /api/vserver_stop "s);
    // Apart from the name, the rewrite leaves the server section equal to the configuration the
    // test started with.
    EXPECT_EQ(saved["server"], config["server"]);
}

// Ids and ports are the first free ones; this needs 9990-9992 free on the machine.
class WebPanelCreateDefaults : public PanelServer {
protected:
    // Each probe socket is closed at the end of its statement, so the ports are free again before
    // the server starts. SetUp builds its own configuration instead of calling the base SetUp, so
    // configure() is not used.
    void SetUp() override {
        for (uint16_t port : {9990, 9991, 9992}) {
            ListenError error = ListenError::None;
            if (!listenTcp(port, error).valid()) GTEST_SKIP() << "port " << port << " is in use";
        }
        config = TestServer::baseConfig(dir);
        config["server"]["webPanel"]["enabled"] = true;
        // Ids 1, 3 and 4 are taken and ports 9990 and 9991 are in use, so the test below expects
        // id 2 and port 9992.
        config["virtualServers"] = {
            {{"id", 1}, {"name", "VS"}}, {{"id", 3}, {"tcpPort", 9990}}, {{"id", 4}, {"tcpPort", 9991}}};
        ts = std::make_unique<TestServer>(config);
        ASSERT_TRUE(ts->start());
        ASSERT_EQ(ts->server().listVirtualServers().size(), 3u);
        panelPort = ts->server().webPanel()->port();
        password = ts->server().database()->GetSetting("web_panel_password", "");
    }
};

TEST_F(WebPanelCreateDefaults, PicksTheFirstFreeIdAndPort) {
    nlohmann::json created = api("vserver_create", "dbPath=" + dir.file("vs2.db")).json();
    EXPECT_EQ(created.dump(), R"({"data":{"id":2,"tcpPort":9992},"ok":true})");
}

// One thread updates virtual server 1 through handle while three others each log in ten clients.
// The serverKey stays "key" on every update, so each login must still succeed.
TEST_F(WebPanelApi, VserverUpdateWhileClientsLogIn) {
    WebPanel& panel = *ts->server().webPanel();
    const std::string token = panel.createSession();
    std::atomic<bool> done{false};
    std::thread updater([&] {
        for (int i = 0; !done.load(); ++i) {
            const std::string n = std::to_string(i);
            // maxSlots alternates between 64 and 65 with i, so every update really changes the
            // configuration.
            EXPECT_EQ(panel
                          .handle(apiRequest("vserver_update", token,
                                             {{"id", "1"},
                                              {"name", "VS " + n},
                                              {"maxSlots", std::to_string(64 + i % 2)},
                                              {"serverKey", "key"},
                                              {"welcomeMessage", "hi " + n}}))
                          .body,
                      kNull);
            // Reads the list between updates so that reading and writing happen alongside the
            // logins.
            panel.handle(apiRequest("vservers", token));
        }
    });
    std::vector<std::thread> loginThreads;
    for (int t = 0; t < 3; ++t) {
        loginThreads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                TestClient c;
                // A login counts as successful when it returns a nonzero client id.
                EXPECT_NE(c.login(ts->port(), "u" + std::to_string(t) + "_" + std::to_string(i), "key"), 0u);
            }
        });
    }
    for (auto& c : loginThreads) c.join();
    // The updater runs until every login thread has joined, so updates overlap all thirty logins.
    done.store(true);
    updater.join();
}

}  // namespace
}  // namespace Brimwell::Test
