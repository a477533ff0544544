// The directory client against local stubs: address detection, the exact bodies, heartbeats
// for the main and the secondary servers, and a stop that never waits for the network.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "globalapi/GlobalAPI.h"
#include "platform/Socket.h"
#include "support/HttpStub.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

const std::string kRegister = "/api/servers/register";
const std::string kHeartbeat = "/api/servers/heartbeat";
const std::string kUnregister = "/api/servers/unregister";

// A directory and two echo services; each answers from its own table of path → reply.
struct Services {
    HttpStub directory;
    HttpStub jsonEcho;
    HttpStub bareEcho;

    // Builds the endpoints from the three stubs: the directory first, then the two echo URLs in
    // the order they are tried (the JSON one with "?format=json", the bare one with "/"), and an
    // empty third member.
    GlobalAPI::Endpoints endpoints() const {
        return {directory.url(), {jsonEcho.url() + "/?format=json", bareEcho.url() + "/"}, ""};
    }
};

// The default body "{}" is what the directory handlers return for heartbeats and unregistering
// when a test only cares that a request succeeded.
StubReply ok(std::string body = "{}") { return {200, std::move(body)}; }
// A 500 reply, which detection and registration treat as a failed source, whatever the body says.
StubReply failing() { return {500, "down"}; }

// Listening on port 0 lets the system pick an unused port; its number is read back so the second
// virtual server can be given a port of its own.
uint16_t freeTcpPort() {
    ListenError error;
    Socket s = listenTcp(0, error);
    return localPort(s.fd());
}

}  // namespace

// Each row's text goes through extractAddress and must give exactly the expected optional. The
// rows pin the rules: an "ip" member in JSON form, with spaces allowed around the colon; a bare
// text trimmed of trailing CR, LF and spaces and needing a dot; 3 and 6 characters too short; and
// no NUL or non-address character anywhere.
TEST(GlobalApiAddress, Extraction) {
    // With ".1" appended this is 102 characters, well past the 45-character ceiling named in the
    // html row.
    const std::string big(100, '1');
    const struct {
        std::string text;
        std::optional<std::string> address;
    } cases[] = {
        {R"({"ip":"203.0.113.7"})", "203.0.113.7"},
        {R"({ "country": "DE", "ip" : "2001:db8::1" })", "2001:db8::1"},
        {"203.0.113.7\r\n", "203.0.113.7"},
        {"203.0.113.7 \n\n", "203.0.113.7"},
        {"1.2.3.", std::nullopt},             // 6 characters
        {"2001:db8::1", std::nullopt},        // a bare text needs a dot
        {"1.2", std::nullopt},                // 3 characters
        {R"({"ip":"1.2.3.4)", std::nullopt},  // "ip" without its closing quote
        {R"({"ip":"")", std::nullopt},
        {R"({"ip":""})", std::nullopt},
        {R"({"ip":"<script>x.y</script>"})", std::nullopt},
        {"<html>a.b</html>", std::nullopt},  // 7..45 characters with a dot, but no address
        {std::string("\x01\xff.\x00\x7f\x80garbage", 13), std::nullopt},
        {big + ".1", std::nullopt},
        // An address followed by NULs must not pass with the NULs in it.
        {std::string("198.50.70.7\0\0\0\0\n", 16), std::nullopt},
        {std::string("{\"ip\":\"203.0.113.7\0x\"}", 22), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Prints the input with any failure, so a mismatch names its row.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GlobalAPI::extractAddress(c.text), c.address);
    }
}

TEST(GlobalApiBodies, FixedMemberOrderAndEscaping) {
    GlobalAPI::Listing l;
    l.name = "Q\"uote\\Back";
    l.ip = "198.51.100.4";
    l.port = 9987;
    l.description = "line\nfeed\rreturn\ttab\x01";
    l.country = "NL";
    l.currentUsers = 3;
    l.maxSlots = 64;
    // listed false and an empty bannerUrl check that false values and empty strings are written
    // out rather than left out.
    l.listed = false;
    l.iconUrl = "https://i/icon.png";
    l.bannerUrl = "";
    l.totalSlotsConfigured = 100;
    const std::string escapedName = R"("Q\"uote\\Back")";
    const std::string escapedDescription = R"("line\nfeed\rreturn\u0009tab\u0001")";
    // The register body carries country, password_protected and version and no
    // total_slots_configured; the heartbeat body below starts with ip and port, drops those three
    // and adds total_slots_configured.
    EXPECT_EQ(GlobalAPI::registerBody(l),
              R"({"name":)" + escapedName + R"(,"ip":"198.51.100.4","port":9987,"description":)" + escapedDescription +
                  R"(,"country":"NL","current_users":3,"max_slots":64,"password_protected":false,"version":"1.0.0",)"
                  R"("listed":false,"icon_url":"https://i/icon.png","banner_url":""})");
    EXPECT_EQ(GlobalAPI::heartbeatBody(l),
              R"({"ip":"198.51.100.4","port":9987,"name":)" + escapedName + R"(,"description":)" + escapedDescription +
                  R"(,"current_users":3,"max_slots":64,"listed":false,"total_slots_configured":100,)"
                  R"("icon_url":"https://i/icon.png","banner_url":""})");
    EXPECT_EQ(GlobalAPI::unregisterBody("198.51.100.4", 9987), R"({"ip":"198.51.100.4","port":9987})");
    // Parsing the bodies back gives a check independent of the hand-written expected strings: the
    // escaped description must round-trip to the original bytes.
    for (const std::string& body : {GlobalAPI::registerBody(l), GlobalAPI::heartbeatBody(l)}) {
        EXPECT_EQ(nlohmann::json::parse(body)["description"], l.description);
    }
}

// A configured address that is neither "auto" nor empty is used as given, even a host name, and
// neither /api/myip nor the echo services are asked.
TEST(GlobalApi, ConfiguredAddressIsRegisteredWithoutDetection) {
    Services s;
    LogCapture logs;
    GlobalAPI api;
    api.setEndpoints(s.endpoints());
    api.setIconBannerProvider([] { return GlobalAPI::IconBanner{"https://x/i.png", "https://x/b.png"}; });
    // The arguments map onto the body below: name, ip, port 9987, max_slots 40, description,
    // country DE and listed true. current_users is 0 because currentUsers is never set.
    api.start("Main \"VS\"", "not-checked.example", 9987, 40, "a\\b\nc\rd\te", "DE", true);
    EXPECT_TRUE(api.running());
    EXPECT_TRUE(s.directory.requestsTo("/api/myip").empty());
    EXPECT_TRUE(s.jsonEcho.requests().empty());
    const auto registered = s.directory.requestsTo(kRegister);
    // This is read right after start returns, with no wait, so the registration has already been
    // sent by then.
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].method, "POST");
    EXPECT_EQ(registered[0].body,
              R"({"name":"Main \"VS\"","ip":"not-checked.example","port":9987,"description":"a\\b\nc\rd\u0009e",)"
              R"("country":"DE","current_users":0,"max_slots":40,"password_protected":false,"version":"1.0.0",)"
              R"("listed":true,"icon_url":"https://x/i.png","banner_url":"https://x/b.png"})");
    EXPECT_EQ(logs.count("[GlobalAPI] Server registered (ip=not-checked.example, listed=true)"), 1u);
    EXPECT_EQ(logs.count("Auto-detecting"), 0u);
}

TEST(GlobalApi, DetectionFallsBackInOrder) {
    // 10 << 20 is 10485760 characters of '9'. The directory returns this and detection must refuse
    // it without finding an address.
    const std::string huge(10 << 20, '9');
    const struct Case {
        const char* name;
        StubReply directory, jsonEcho, bareEcho;
        std::optional<std::string> address;
        size_t echoRequests;  // requests that reached the two echo services
    } cases[] = {
        {"directory", ok(R"({"ip":"203.0.113.7"})"), failing(), failing(), "203.0.113.7", 0},
        {"json echo", failing(), ok(R"({"ip":"203.0.113.8"})"), failing(), "203.0.113.8", 1},
        {"bare echo", ok("no address here"), {404, R"({"ip":"1.1.1.1"})"}, ok("203.0.113.9\r\n"), "203.0.113.9", 2},
        {"hostile", ok(huge), ok(std::string("\x00\xff\x01\x80garbage", 11)), ok("1.2"), std::nullopt, 2},
        {"unclosed", ok(R"({"ip":"203.0.113.10)"), ok(R"(  "ip"  )"), ok(std::string(45, '.')), std::nullopt, 2},
        {"silent", {200, "", true}, {200, "", true}, {200, "", true}, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Services s;
        s.directory.setHandler([&](const StubRequest&) { return c.directory; });
        s.jsonEcho.setHandler([&](const StubRequest&) { return c.jsonEcho; });
        s.bareEcho.setHandler([&](const StubRequest&) { return c.bareEcho; });
        LogCapture logs;
        GlobalAPI api;
        api.setEndpoints(s.endpoints());
        // Short timeouts keep the hostile and silent cases from stalling the loop.
        api.setHttpTimeoutsForTest(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
        api.setHeartbeatIntervalForTest(std::chrono::milliseconds(10));
        // Only the "directory" case starts with "auto"; all the others pass "". Both values make
        // start detect the address.
        api.start("Main", c.name[0] == 'd' ? "auto" : "", 9987, 32, "", "DE", true);

        // The echoRequests column (0, 1 or 2) shows the fallback order: the JSON echo is asked
        // only after the directory fails, and the bare echo only after both fail.
        ASSERT_EQ(s.directory.requestsTo("/api/myip").size(), 1u);
        EXPECT_EQ(s.jsonEcho.requests().size() + s.bareEcho.requests().size(), c.echoRequests);
        for (const auto& r : s.jsonEcho.requests()) EXPECT_EQ(r.path, "/?format=json");
        for (const auto& r : s.bareEcho.requests()) EXPECT_EQ(r.path, "/");
        EXPECT_EQ(logs.count("[GlobalAPI] Auto-detecting public IP via /api/myip ..."), 1u);
        EXPECT_EQ(logs.count("[GlobalAPI] /api/myip unreachable or returned no IP — trying fallback"),
                  c.echoRequests > 0 ? 1u : 0u);
        // The client runs only when some source gave an address.
        EXPECT_EQ(api.running(), c.address.has_value());
        if (c.address) {
            EXPECT_EQ(api.publicIp(), *c.address);
            EXPECT_EQ(logs.count("[GlobalAPI] Detected public IP: " + *c.address), 1u);
            // Here the test waits for the registration instead of reading it at once.
            EXPECT_TRUE(s.directory.waitForRequests(kRegister, 1));
            EXPECT_EQ(nlohmann::json::parse(s.directory.requestsTo(kRegister)[0].body)["ip"], *c.address);
        } else {
            EXPECT_EQ(logs.count("[GlobalAPI] Could not detect public IP — GlobalAPI disabled. Set globalApi.publicIp "
                                 "manually in server.json"),
                      1u);
            EXPECT_EQ(logs.count("also failed"), 1u);
            // Disabled: no registration, no heartbeat thread, and stop sends nothing.
            api.addSecondary({"Second", 9000, 10, [] { return 1u; }, {}});
            api.stop();
            EXPECT_EQ(s.directory.requests().size(), 1u);
            EXPECT_EQ(logs.count("unregistering"), 0u);
        }
    }
}

TEST(GlobalApi, FailedRegistrationIsFollowedByHeartbeatsForEveryListing) {
    Services s;
    // Only registration fails; heartbeats and unregistering get "{}".
    s.directory.setHandler([](const StubRequest& r) { return r.path == kRegister ? failing() : ok(); });
    LogCapture logs;
    GlobalAPI api;
    api.setEndpoints(s.endpoints());
    api.setHeartbeatIntervalForTest(std::chrono::milliseconds(50));
    // These atomics are set before start, and their values 2 and 42 show up in the main
    // heartbeat's current_users and total_slots_configured.
    api.currentUsers.exchange(2);
    api.totalSlotsConfigured.exchange(42);
    api.start("Main", "192.0.2.1", 9987, 32, "desc", "FR", false);
    EXPECT_EQ(logs.count("[GlobalAPI] Initial registration failed – will retry on next heartbeat"), 1u);
    std::atomic<uint32_t> secondaryUsers{5};
    // The fields are name, port, max slots, a user-count callback and an icon/banner provider, as
    // the secondary's heartbeat below shows (Second, 9100, 10, 5, i2/b2).
    api.addSecondary({"Second", 9100, 10, [&] { return secondaryUsers.load(); },
                      [] {
                          return GlobalAPI::IconBanner{"i2", "b2"};
                      }});
    // Read at once, so addSecondary tries its registration before returning. A refused
    // registration is not logged as registered.
    EXPECT_EQ(s.directory.requestsTo(kRegister).size(), 2u);  // main + secondary, both refused
    EXPECT_EQ(logs.count("Secondary VS 'Second' registered"), 0u);

    // Heartbeats follow even though every registration failed; within a round the main listing
    // comes first.
    ASSERT_TRUE(s.directory.waitForRequests(kHeartbeat, 2));
    const auto beats = s.directory.requestsTo(kHeartbeat);
    EXPECT_EQ(beats[0].body,
              R"({"ip":"192.0.2.1","port":9987,"name":"Main","description":"desc","current_users":2,"max_slots":32,)"
              R"("listed":false,"total_slots_configured":42,"icon_url":"","banner_url":""})");
    // The secondary shares the main ip, and its total_slots_configured of 10 equals its own max
    // slots.
    EXPECT_EQ(beats[1].body,
              R"({"ip":"192.0.2.1","port":9100,"name":"Second","description":"","current_users":5,"max_slots":10,)"
              R"("listed":false,"total_slots_configured":10,"icon_url":"i2","banner_url":"b2"})");
    api.stop();
    // stop itself does not wait; waitForUnregister blocks until both DELETE requests have been
    // answered.
    ASSERT_TRUE(api.waitForUnregister(std::chrono::seconds(5)));
    const auto gone = s.directory.requestsTo(kUnregister);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0].method, "DELETE");
    EXPECT_EQ(gone[0].body, R"({"ip":"192.0.2.1","port":9987})");
    EXPECT_EQ(gone[1].body, R"({"ip":"192.0.2.1","port":9100})");
}

TEST(GlobalApi, StopReturnsAtOnceAndOnlyOnceEvenWhenTheDirectoryHangs) {
    Services s;
    // Registration succeeds, but every other request hangs, so the first heartbeat never returns.
    s.directory.setHandler([](const StubRequest& r) { return r.path == kRegister ? ok() : StubReply{200, "", true}; });
    LogCapture logs;
    auto api = std::make_unique<GlobalAPI>();
    api->setEndpoints(s.endpoints());
    api->setHeartbeatIntervalForTest(std::chrono::milliseconds(20));
    api->start("Main", "192.0.2.1", 9987, 32, "", "DE", true);
    ASSERT_TRUE(s.directory.waitForRequests(kHeartbeat, 1));  // the heartbeat thread is now stuck in a request

    const auto started = std::chrono::steady_clock::now();
    // The second stop does nothing; the unregistering line is logged only once.
    api->stop();
    api->stop();
    // Both stops must return quickly even though the heartbeat thread is blocked in a request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_FALSE(api->running());
    EXPECT_EQ(logs.count("[GlobalAPI] Server unregistering (background)"), 1u);
    EXPECT_EQ(logs.count("Heartbeat failed"), 0u);  // a request cut short by stop is no failure

    ASSERT_TRUE(s.directory.waitForRequests(kUnregister, 1));
    // The unregister request arrives, but its reply never completes, so waiting 100 ms reports
    // false.
    EXPECT_FALSE(api->waitForUnregister(std::chrono::milliseconds(100)));
    const auto destroyStarted = std::chrono::steady_clock::now();
    // Destroying the client must not block on the hanging unregister, and the request is not sent
    // again.
    api.reset();  // abandons the hanging request
    EXPECT_LT(std::chrono::steady_clock::now() - destroyStarted, std::chrono::seconds(1));
    EXPECT_EQ(s.directory.requestsTo(kUnregister).size(), 1u);
}

TEST(GlobalApi, NothingHappensBeforeStartAndStopIsHarmless) {
    GlobalAPI api;
    api.stop();
    // With nothing started there is nothing pending, so a zero wait already reports true.
    EXPECT_TRUE(api.waitForUnregister(std::chrono::milliseconds(0)));
    EXPECT_FALSE(api.running());
}

// The real server: the first virtual server is the main listing, one with its own port is a
// secondary, one without is not listed; the counts follow logins and disconnects.
TEST(GlobalApiServer, ListsTheServersAndFollowsTheUserCount) {
    TempDir certDir;
    // The directory stub serves TLS with this self-signed certificate, and caFile below points the
    // client at it so verification passes.
    const TlsFiles tls = TlsFiles::selfSigned(certDir.path().string());
    HttpStub directory([](const StubRequest&) { return ok(); }, &tls);
    TempDir dir;
    const uint16_t secondPort = freeTcpPort();
    auto config = TestServer::baseConfig(dir);
    // A non-boolean listed value still registers with listed=true, as the log line below expects.
    config["globalApi"] = {{"publicIp", "198.51.100.9"},
                           {"listed", "not a boolean"},
                           {"country", "AT"},
                           {"directoryUrl", directory.url() + "/"},
                           {"caFile", tls.certFile}};
    // Server 1 is the main listing and server 2, with its own tcpPort, is a secondary. Server 3
    // has no port of its own and is never listed, which the port check after the logins confirms.
    config["virtualServers"] = {{{"id", 1}, {"name", "Main"}, {"maxSlots", 10}},
                                {{"id", 2}, {"name", "Second"}, {"maxSlots", 20}, {"tcpPort", secondPort}},
                                {{"id", 3}, {"name", "Shared"}, {"maxSlots", 30}}};
    TestServer ts(config);
    // The interval is set before start so the first heartbeats already use it.
    ts.server().globalApi().setHeartbeatIntervalForTest(std::chrono::milliseconds(50));
    ASSERT_TRUE(ts.start());
    EXPECT_TRUE(ts.logs().waitFor("[GlobalAPI] Server registered (ip=198.51.100.9, listed=true)"));
    EXPECT_TRUE(ts.logs().waitFor(fmt::format("[GlobalAPI] Secondary VS 'Second' registered (port={})", secondPort)));
    const auto registered = directory.requestsTo(kRegister);
    ASSERT_EQ(registered.size(), 2u);
    const auto main = nlohmann::json::parse(registered[0].body);
    EXPECT_EQ(main["name"], "Main");
    EXPECT_EQ(main["port"], ts.port());
    EXPECT_EQ(main["max_slots"], 10);
    EXPECT_EQ(main["country"], "AT");
    EXPECT_EQ(nlohmann::json::parse(registered[1].body)["port"], secondPort);

    // Waits until the latest heartbeat of `port` says `users`.
    const auto heartbeatSays = [&](uint16_t port, int users) {
        return eventually([&] {
            const auto beats = directory.requestsTo(kHeartbeat);
            // Scans newest first and stops at the first beat for the port, so only the latest
            // count for that port is compared.
            for (auto it = beats.rbegin(); it != beats.rend(); ++it) {
                const auto body = nlohmann::json::parse(it->body);
                if (body["port"] == port) return body["current_users"] == users;
            }
            return false;
        });
    };
    EXPECT_TRUE(heartbeatSays(ts.port(), 0));
    {
        TestClient a, b, c;
        ASSERT_NE(a.login(ts.port(), "alice"), 0u);
        ASSERT_NE(b.login(ts.port(), "bea"), 0u);
        ASSERT_NE(c.login(secondPort, "carl"), 0u);
        // The main listing counts every client, also after an admission to another server.
        EXPECT_TRUE(heartbeatSays(ts.port(), 3));
        EXPECT_TRUE(heartbeatSays(secondPort, 1));
        const auto beat = nlohmann::json::parse(directory.requestsTo(kHeartbeat).back().body);
        // The main listing's total is the sum of all maxSlots, 10 + 20 + 30 = 60; the secondary
        // reports only its own 20.
        EXPECT_EQ(beat["total_slots_configured"], beat["port"] == secondPort ? 20 : 60);
        a.close();
        EXPECT_TRUE(heartbeatSays(ts.port(), 2));
    }
    // Leaving the scope ends all three clients, so the main count drops back to 0.
    EXPECT_TRUE(heartbeatSays(ts.port(), 0));
    for (const auto& beat : directory.requestsTo(kHeartbeat)) {
        const uint16_t port = nlohmann::json::parse(beat.body)["port"];
        EXPECT_TRUE(port == ts.port() || port == secondPort) << beat.body;
    }
    ts.stop();
    EXPECT_TRUE(ts.server().globalApi().waitForUnregister(std::chrono::seconds(5)));
    // Two unregister requests are sent, one for the main listing and one for the secondary.
    EXPECT_EQ(directory.requestsTo(kUnregister).size(), 2u);
}

TEST(GlobalApiServer, AnUnverifiableDirectoryLeavesTheServerRunningUnlisted) {
    TempDir certDir;
    const TlsFiles tls = TlsFiles::selfSigned(certDir.path().string());
    // There is no caFile in this config, so the self-signed directory cannot be verified; with
    // ipEchoUrls empty there is no fallback either.
    HttpStub directory([](const StubRequest&) { return ok(R"({"ip":"203.0.113.7"})"); }, &tls);
    TempDir dir;
    auto config = TestServer::baseConfig(dir);
    config["globalApi"] = {
        {"publicIp", "auto"}, {"directoryUrl", directory.url()}, {"ipEchoUrls", nlohmann::json::array()}};
    TestServer ts(config);
    ASSERT_TRUE(ts.start());
    EXPECT_EQ(ts.logs().count("[GlobalAPI] Could not detect public IP"), 1u);
    EXPECT_FALSE(ts.server().globalApi().running());
    // The stub saw no request at all, and the server below still accepts logins.
    EXPECT_TRUE(directory.requests().empty());
    TestClient client;
    EXPECT_NE(client.login(ts.port(), "still-here"), 0u);
}
