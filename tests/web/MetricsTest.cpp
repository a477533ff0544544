// The panel's /metrics page: off by default (the route is then an unknown path), and when on,
// a well-formed exposition whose counters follow logins, chat, voice, bots and panel requests.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <sstream>

#include "base/Metrics.h"
#include "botapi/BotAPI.h"
#include "db/Records.h"
#include "voice/VoiceSupport.h"
#include "web/MetricsPage.h"
#include "web/PanelSupport.h"

namespace Brimwell::Test {
namespace {

// Holds one parsed scrape: each declared family with its type, and each sample's value keyed by
// the sample text before its value, meaning the name plus the label block exactly as served and
// still escaped.
struct Exposition {
    std::map<std::string, std::string> types;  // family -> type
    std::map<std::string, double> samples;     // name{labels} -> value

    // A missing sample reads as -1, which is below any counter or gauge value, so a check such as
    // EXPECT_GE(e[key], 0) fails when the sample is absent.
    double operator[](const std::string& key) const {
        const auto it = samples.find(key);
        return it == samples.end() ? -1 : it->second;
    }
};

// Parses the text format strictly enough to catch a malformed line or an undeclared sample.
Exposition parseExposition(const std::string& text) {
    // Group 1 is the metric name. The optional brace block holds label pairs, each with an
    // optional trailing comma. Inside a label value, a backslash may only start \\, \" or \n, and
    // a raw quote, backslash or line feed is refused. Group 5, after exactly one space, is the
    // value token.
    static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-z_]+="([^"\\\n]|\\[\\"n])*",?)*\})? (\S+))");
    Exposition e;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        if (line.starts_with("# HELP ")) continue;
        if (line.starts_with("# TYPE ")) {
            // Dropping the seven characters of "# TYPE " leaves the family name and its type as
            // the first two words.
            std::istringstream words(line.substr(7));
            std::string name, type;
            words >> name >> type;
            // emplace fails for an existing key, so a family declared twice is reported.
            EXPECT_TRUE(e.types.emplace(name, type).second) << "declared twice";
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, sample)) {
            ADD_FAILURE() << "not a sample line";
            continue;
        }
        // Histogram lines such as brimwell_plugin_timer_lateness_seconds_bucket are not declared
        // under their own name. When the full name is not a declared family, the _bucket, _sum or
        // _count suffix is cut off to find the family.
        std::string family = m[1];
        if (!e.types.contains(family)) {
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                if (family.ends_with(suffix)) family.resize(family.size() - std::strlen(suffix));
            }
        }
        // Types are recorded only as their lines are read, so a sample that comes ahead of its #
        // TYPE line fails here.
        EXPECT_TRUE(e.types.contains(family)) << "sample before its # TYPE";
        // Everything before the last space becomes the key, so kVs-style label blocks must match
        // the served escaping byte for byte.
        const std::string key = line.substr(0, line.rfind(' '));
        EXPECT_TRUE(e.samples.emplace(key, std::stod(m[5])).second) << "sample twice";
    }
    // The whole exposition must end with a line feed, including its last sample.
    EXPECT_TRUE(text.ends_with("\n"));
    return e;
}

// Turns /metrics on and names virtual server 0 with a quote, a backslash and a line feed, so every
// scrape exercises label escaping.
class PanelMetrics : public PanelServer {
protected:
    void configure(nlohmann::json& settings) override {
        settings["server"]["webPanel"]["metrics"] = true;
        // A name that needs every escape a label value knows.
        settings["virtualServers"][0]["name"] = "Say \"hi\"\\\nthere";
    }

    // Each scrape is itself a panel request. The counter check for status 200 relies on this.
    Exposition scrape() {
        const HttpReply reply = httpExchange(panelPort, request("GET", "/metrics"));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return parseExposition(reply.body);
    }
};

using PanelWithoutMetrics = PanelServer;

const std::string kVs = R"({vserver="1",name="Say \"hi\"\\\nthere"})";

TEST(MetricsText, LabelValuesEscapeBackslashQuoteAndLineFeedOnly) {
    // Tab characters and non-ASCII UTF-8 bytes pass through unchanged.
    EXPECT_EQ(escapeLabelValue("plain \xC3\xA4 text\t"), "plain \xC3\xA4 text\t");
    EXPECT_EQ(escapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

TEST_F(PanelWithoutMetrics, MetricsIsAnUnknownRoute) {
    const HttpReply metrics = httpExchange(panelPort, request("GET", "/metrics"));
    const HttpReply unknown = httpExchange(panelPort, request("GET", "/no-such-page"));
    EXPECT_EQ(metrics.status, 404);
    // The status line and every header must equal those of any unknown path, so nothing reveals
    // that the route exists.
    EXPECT_EQ(metrics.head, unknown.head);
    EXPECT_EQ(metrics.body, "Not found");
}

TEST_F(PanelMetrics, EveryFamilyIsDeclaredWithItsType) {
    const Exposition e = scrape();
    const std::map<std::string, std::string> expected{
        {"brimwell_build_info", "gauge"},
        {"brimwell_uptime_seconds", "gauge"},
        {"brimwell_clients", "gauge"},
        {"brimwell_connections", "gauge"},
        {"brimwell_channels", "gauge"},
        {"brimwell_connections", "gauge"},
        {"brimwell_logins_total", "counter"},
        {"brimwell_failed_logins_total", "counter"},
        {"brimwell_chat_messages_total", "counter"},
        {"brimwell_voice_datagrams_received_total", "counter"},
        {"brimwell_voice_datagrams_relayed_total", "counter"},
        {"brimwell_voice_datagrams_dropped_total", "counter"},
        {"brimwell_send_queue_overflow_disconnects_total", "counter"},
        {"brimwell_botapi_sessions", "gauge"},
        {"brimwell_botapi_sessions_total", "counter"},
        {"brimwell_botapi_events_total", "counter"},
        {"brimwell_panel_requests_total", "counter"},
        {"brimwell_plugin_timer_lateness_seconds", "histogram"},
    };
    // Comparing the whole map fails on any undeclared family, any extra family, or a wrong type.
    EXPECT_EQ(e.types, expected);
    EXPECT_GT(e["brimwell_uptime_seconds"], 0);
    EXPECT_EQ(e["brimwell_clients" + kVs], 0);
    EXPECT_EQ(e["brimwell_channels" + kVs], 1);  // the lobby
    // This value is unlabelled and read before any client connects.
    EXPECT_EQ(e["brimwell_connections"], 0);
    for (const char* reason :
         {"malformed", "unknown_session", "wrong_address", "not_member", "over_budget", "slow_reader"}) {
        // Every drop reason must be exported even while it is zero. A missing reason reads as -1
        // and fails the check.
        EXPECT_GE(e[std::string("brimwell_voice_datagrams_dropped_total{reason=\"") + reason + "\"}"], 0) << reason;
    }

    // Buckets add up: an observation of 3 ms is under 5 ms and 1 s but not under 2 ms.
    metrics().pluginTimerLateness.observe(3'000'000);
    const Exposition after = scrape();
    const std::string bucket = "brimwell_plugin_timer_lateness_seconds_bucket";
    EXPECT_EQ(after[bucket + "{le=\"0.002\"}"], e[bucket + "{le=\"0.002\"}"]);
    EXPECT_EQ(after[bucket + "{le=\"0.005\"}"], e[bucket + "{le=\"0.005\"}"] + 1);
    EXPECT_EQ(after[bucket + "{le=\"1\"}"], e[bucket + "{le=\"1\"}"] + 1);
    // The +Inf bucket counts every observation, so it must equal _count.
    EXPECT_EQ(after[bucket + "{le=\"+Inf\"}"], after["brimwell_plugin_timer_lateness_seconds_count"]);
    EXPECT_NEAR(after["brimwell_plugin_timer_lateness_seconds_sum"] - e["brimwell_plugin_timer_lateness_seconds_sum"],
                0.003, 1e-9);
}

TEST_F(PanelMetrics, CountersFollowLoginsChatVoiceBotsAndPanelRequests) {
    const Exposition before = scrape();
    // Measuring from the first scrape cancels whatever the fixture's setup already counted.
    const auto moved = [&](const Exposition& now, const std::string& key) { return now[key] - before[key]; };

    TestClient& alice = client("alice");
    TestClient& bob = client("bob");
    TestClient twin;
    ASSERT_TRUE(twin.connect(ts->port()) && twin.hello());
    // The refused login counts as one failed login, but the twin's connection stays open and is
    // counted later.
    EXPECT_NE(twin.auth("alice")->status, 0);  // the nickname is taken

    DB::BotToken token;
    token.token = "metrics-bot";
    token.bot_name = "Watcher";
    // The token is stored before the bot connects and presents it.
    ts->server().database()->SaveBotToken(token);
    TestClient bot;
    ASSERT_TRUE(bot.connect(ts->server().botApi()->port()));
    ASSERT_TRUE(bot.send(PacketWriter(0xD0).writeString(token.token)));
    ASSERT_TRUE(bot.waitFor(0xD1));
    // The bot hears events, and shows as a user, only once its session is published after the answer.
    ASSERT_TRUE(eventually([&] {
        const Exposition e = scrape();
        return e["brimwell_botapi_sessions"] == 1 && e["brimwell_clients" + kVs] == 3;
    }));

    // The single chat line reaches bob and the bot. This gives one chat message and at least one
    // bot event.
    ASSERT_TRUE(alice.send(PacketWriter(0x50).writeString("hello")));
    ASSERT_TRUE(bob.waitFor(0x50));
    ASSERT_TRUE(bot.waitFor(0xD2));

    const uint16_t udp = ts->server().udpPort();
    UdpPeer ua(udp), ub(udp);
    // Bob's empty datagram registers his UDP endpoint. Waiting until it is known ensures alice's
    // voice has somewhere to go.
    ASSERT_TRUE(ub.send(voiceDatagram(ids["bob"], 1, 1, "")));
    ASSERT_TRUE(eventually([&] { return ts->server().udpVoice().endpointForTest(ids["bob"]).has_value(); }));
    ASSERT_TRUE(ua.send(voiceDatagram(ids["alice"], 1, 1, "voice")));
    ASSERT_TRUE(ub.receive().has_value());
    // Two datagrams that must be dropped: one names a session id that no client has, and the other
    // carries an extra argument of 50 and is counted as malformed. Counting bob's registration
    // datagram too, four were received and only alice's voice was relayed.
    ASSERT_TRUE(ua.send(voiceDatagram(0x7777, 1, 1, "nobody")));
    ASSERT_TRUE(ua.send(voiceDatagram(ids["alice"], 1, 1, "", 50)));

    Exposition after;
    // The relay thread counts the last two drops after it forwarded the voice; wait for it.
    ASSERT_TRUE(eventually([&] {
        // The last scrape is assigned to the outer variable, so the checks below read the state
        // that ended the wait.
        after = scrape();
        return moved(after, "brimwell_voice_datagrams_dropped_total{reason=\"malformed\"}") >= 1;
    }));
    EXPECT_EQ(moved(after, "brimwell_logins_total"), 2);
    EXPECT_EQ(moved(after, "brimwell_failed_logins_total"), 1);
    EXPECT_EQ(moved(after, "brimwell_chat_messages_total"), 1);
    EXPECT_EQ(after["brimwell_clients" + kVs], 3);  // two clients and the bot's phantom user
    EXPECT_EQ(after["brimwell_connections"], 3);    // alice, bob and the refused twin; the bot holds none
    EXPECT_EQ(moved(after, "brimwell_voice_datagrams_received_total"), 4);
    EXPECT_EQ(moved(after, "brimwell_voice_datagrams_relayed_total"), 1);
    EXPECT_EQ(moved(after, "brimwell_voice_datagrams_dropped_total{reason=\"unknown_session\"}"), 1);
    EXPECT_EQ(moved(after, "brimwell_voice_datagrams_dropped_total{reason=\"not_member\"}"), 0);
    EXPECT_EQ(after["brimwell_botapi_sessions"], 1);
    EXPECT_EQ(moved(after, "brimwell_botapi_sessions_total"), 1);
    EXPECT_GE(moved(after, "brimwell_botapi_events_total"), 1);
    // The first scrape is counted only after it answered, so it shows up here rather than in
    // `before`.
    EXPECT_GE(moved(after, "brimwell_panel_requests_total{status=\"200\"}"), 1);  // the first scrape

    // The same, counted for the virtual server it happened on (what the panel's history charts).
    const VirtualServerCounters& mine = vs->counters();
    // These per-virtual-server counters start at zero, so they are compared as absolute values
    // rather than as deltas.
    EXPECT_EQ(mine.logins.load(), 2u);
    EXPECT_EQ(mine.failedLogins.load(), 1u);
    EXPECT_EQ(mine.chatMessages.load(), 1u);
    EXPECT_EQ(mine.voiceRelayed.load(), 1u);
    EXPECT_EQ(mine.voiceDropped.load(), 1u);  // the unknown client; the malformed one names no virtual server
    EXPECT_GE(mine.botEvents.load(), 1u);

    bot.close();
    // Closing the bot's socket ends its session, and the gauge must fall back to 0.
    ASSERT_TRUE(eventually([&] { return scrape()["brimwell_botapi_sessions"] == 0; }));
}

}  // namespace
}  // namespace Brimwell::Test
