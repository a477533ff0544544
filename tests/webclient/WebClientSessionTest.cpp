// Browser sessions over the web client's WebSocket, on real sockets: the RFC's framing rules,
// the client protocol carried in messages, voice both ways, and hostile input that must cost
// only its sender.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/Metrics.h"
#include "support/WebSocketFrames.h"
#include "voice/VoiceSupport.h"
#include "webclient/WebClientSupport.h"

namespace Brimwell::Test {
namespace {

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

uint64_t dropped(VoiceDrop reason) { return metrics().voiceDropped[static_cast<size_t>(reason)].load(); }

class WebClientSession : public WebClientServer {
protected:
    // A browser on the page's own origin, logged in as `nickname`.
    TestClient& browser(const std::string& nickname) {
        clients.push_back(std::make_unique<TestClient>());
        TestClient& c = *clients.back();
        c.useWebSocket("http://" + host);
        ids[nickname] = c.login(webPort, nickname);
        EXPECT_NE(ids[nickname], 0u) << nickname;
        return c;
    }

    // A browser's WebSocket before it says anything.
    TestClient& opened() {
        clients.push_back(std::make_unique<TestClient>());
        TestClient& c = *clients.back();
        c.useWebSocket();
        EXPECT_TRUE(c.connect(webPort));
        return c;
    }
};

TEST_F(WebClientSession, ABrowserIsAClientLikeAnyOther) {
    TestClient& tcp = client("desktop");
    TestClient& web = browser("browser");
    EXPECT_EQ(web.upgradeStatus(), 101);
    // The desktop client saw the browser arrive, and they chat both ways in the Lobby.
    const auto joined = tcp.waitFor(kClientJoined);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->reader().readU32(), ids["browser"]);
    ASSERT_TRUE(web.send(PacketWriter(kChatSend).writeString("from the browser")));
    auto chat = tcp.waitFor(kChatMessage);
    ASSERT_TRUE(chat);
    PacketReader r = chat->reader();
    EXPECT_EQ(r.readU32(), ids["browser"]);
    r.readU16();
    EXPECT_EQ(r.readString(), "browser");
    EXPECT_EQ(r.readString(), "from the browser");
    ASSERT_TRUE(tcp.send(PacketWriter(kChatSend).writeString("from the desktop")));
    while ((chat = web.waitFor(kChatMessage))) {
        PacketReader m = chat->reader();
        if (m.readU32() == ids["desktop"]) break;
    }
    ASSERT_TRUE(chat);
    // Several frames in one message are served in order.
    const auto sync = PacketWriter(kFileDownload).writeString("sync/").build();
    ASSERT_TRUE(web.sendMessage(PacketWriter(kClientStatus).writeU8(3).build() + sync));
    const auto before = web.framesBeforeSync();  // ends at the answer to the message's request
    EXPECT_EQ(countOf(before, kFileDownloadResult), 0u);
    EXPECT_TRUE(web.waitFor(kFileDownloadResult));  // and then the answer to framesBeforeSync's
    EXPECT_TRUE(tcp.waitFor(kClientStatus));
}

TEST_F(WebClientSession, FramingFollowsTheRfc) {
    const std::string hello = text(rawFrame(kHello, {}));
    TestClient& c = opened();
    // A Hello cut into three fragments, a ping between them: the pong first, then the reply.
    ASSERT_TRUE(c.sendBytes(clientFrame(0x2, hello.substr(0, 5), false) + clientFrame(0x9, "are you there") +
                            clientFrame(0x0, hello.substr(5, 4), false) + clientFrame(0x0, hello.substr(9))));
    EXPECT_TRUE(c.waitFor(kHelloReply));
    EXPECT_EQ(c.pongs(), std::vector<std::string>{"are you there"});
    // The browser leaves: its Close is answered in kind and the connection ends.
    ASSERT_TRUE(c.sendBytes(clientFrame(0x8, std::string("\x03\xE9", 2))));
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(c.closeCode(), 1001);
}

TEST_F(WebClientSession, BrokenFramingIsClosedWithItsCode) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint16_t code;
        const char* warn;
    };
    const std::vector<Case> cases = {
        {"an unmasked frame", {0x82, 0x01, 0x00}, 1002, "WebSocket protocol error: unmasked client frame"},
        {"a reserved bit", clientFrame(0x2, "x", true, 0x40), 1002, "WebSocket protocol error: reserved bits set"},
        {"a message over the cap before login", {0x82, 0xFF, 0, 0, 0, 0, 0, 0x08, 0, 13, 1, 2, 3, 4}, 1009,
         "WebSocket protocol error: message too big"},
        {"text that is not UTF-8", clientFrame(0x1, "\xC3\x28"), 1007, "WebSocket protocol error: text message not UTF-8"},
        {"a text message", clientFrame(0x1, "hello"), 1003, "text message on the WebSocket"},
        {"a message that ends inside a frame", clientFrame(0x2, text(rawFrame(kHello, {})).substr(0, 12) + "x"), 1002,
         "message ends inside a frame"},
        {"a bad magic behind a good frame", clientFrame(0x2, text(rawFrame(kHello, {})) + std::string(12, 'X')), 1002,
         "bad magic"},
    };
    TestClient& bystander = client("bystander");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestClient& web = opened();
        ASSERT_TRUE(web.sendBytes(c.bytes));
        ASSERT_TRUE(web.waitClosed());
        EXPECT_EQ(web.closeCode(), c.code) << web.closeReason();
        EXPECT_TRUE(ts->logs().waitFor(c.warn));
    }
    // Whoever else is connected goes on as before.
    ASSERT_TRUE(bystander.send(PacketWriter(kChatSend).writeString("still here")));
    EXPECT_TRUE(bystander.waitFor(kChatMessage));
}

TEST_F(WebClientSession, TheCloseTellsABrowserWhyItsSessionEnded) {
    TestClient& admin = client("admin", "key");
    TestClient& web = browser("spammer");
    ASSERT_TRUE(admin.send(PacketWriter(kKick).writeU32(ids["spammer"]).writeString("spam")));
    ASSERT_TRUE(web.waitClosed());
    EXPECT_EQ(web.closeCode(), 1000);
    EXPECT_EQ(web.closeReason(), "Kicked: spam");
    EXPECT_TRUE(admin.waitFor(kClientLeft));

    // A ban keeps the address out: the next browser from it hears so at once.
    TestClient& again = browser("spammer2");
    ASSERT_TRUE(admin.send(PacketWriter(kBan).writeU32(ids["spammer2"]).writeString("again").writeU32(60)));
    ASSERT_TRUE(again.waitClosed());
    EXPECT_EQ(again.closeReason(), "Banned: again");
    TestClient& refused = opened();
    ASSERT_TRUE(refused.waitClosed());
    EXPECT_EQ(refused.closeReason(), "You are banned from this server");
}

TEST_F(WebClientSession, VoiceTravelsBetweenBrowsersAndUdpClients) {
    TestClient& tcp = client("desktop");
    UdpPeer udp(ts->server().udpPort());
    TestClient& web = browser("browser");
    TestClient& web2 = browser("listener");
    const uint32_t tcpId = ids["desktop"], webId = ids["browser"];
    // The desktop client announces its endpoint; voice of the Lobby (channel 1) reaches it.
    ASSERT_TRUE(udp.send(voiceDatagram(tcpId, 1, 0, "")));
    ASSERT_TRUE(eventually([&] { return ts->server().udpVoice().endpointForTest(tcpId).has_value(); }));

    const auto fromBrowser = voiceDatagram(webId, 1, 1, std::string(1920, '\x11'), {}, "", 7);
    ASSERT_TRUE(web.sendMessage(fromBrowser));
    const auto atUdp = udp.receive();
    ASSERT_TRUE(atUdp);
    EXPECT_EQ(*atUdp, fromBrowser);
    const auto atBrowser = web2.readVoice();
    ASSERT_TRUE(atBrowser);
    EXPECT_EQ(*atBrowser, fromBrowser);

    const auto fromDesktop = voiceDatagram(tcpId, 1, 1, "opus bytes", {}, "", 9);
    ASSERT_TRUE(udp.send(fromDesktop));
    const auto heard = web.readVoice();
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, fromDesktop);
    (void)tcp;
}

TEST_F(WebClientSession, HostileVoiceIsDroppedAndCostsOnlyItsSender) {
    config["server"]["voice"] = {{"maxDatagramsPerSecond", 50}, {"burst", 10}};
    restart();
    webPort = ts->server().webClientPort();
    host = "127.0.0.1:" + std::to_string(webPort);
    TestClient& victim = browser("victim");
    TestClient& attacker = browser("attacker");
    const uint32_t victimId = ids["victim"], attackerId = ids["attacker"];

    // Voice in another client's name, and a message too short to be a datagram: dropped. Had
    // the forgery passed, the attacker (a member beside the "sender") would hear it before the
    // answer to its sync request, which its worker serves after the voice.
    const uint64_t wrong = dropped(VoiceDrop::WrongAddress), malformed = dropped(VoiceDrop::Malformed);
    ASSERT_TRUE(attacker.sendMessage(voiceDatagram(victimId, 1, 1, "forged")));
    ASSERT_TRUE(attacker.sendMessage(std::vector<uint8_t>(19, 1)));
    attacker.framesBeforeSync();
    EXPECT_EQ(dropped(VoiceDrop::WrongAddress), wrong + 1);
    EXPECT_EQ(dropped(VoiceDrop::Malformed), malformed + 1);
    EXPECT_FALSE(attacker.readVoice(std::chrono::milliseconds(0)));

    // A flood: the budget lets the burst through and drops the rest; the sessions stay.
    const uint64_t over = dropped(VoiceDrop::OverBudget);
    constexpr uint32_t kFlood = 200;
    for (uint32_t i = 0; i < kFlood; ++i)
        ASSERT_TRUE(attacker.sendMessage(voiceDatagram(attackerId, 1, 1, "x", {}, "", i)));
    attacker.framesBeforeSync();
    const uint64_t accepted = kFlood - (dropped(VoiceDrop::OverBudget) - over);
    EXPECT_GE(accepted, 10u);
    EXPECT_LT(accepted, kFlood / 2);
    for (uint64_t i = 0; i < accepted; ++i) {
        const auto heard = victim.readVoice();
        ASSERT_TRUE(heard) << i;
        EXPECT_EQ(parseVoiceHeader(*heard).clientId, attackerId);
    }
    victim.framesBeforeSync();
}

// A WebSocket message that is not yet whole holds the frames it carries: it counts with the
// unfinished frames of every session, and the largest goes past the limit.
TEST_F(WebClientSession, AnUnfinishedMessageCountsAsAnUnfinishedFrame) {
    config["server"]["maxUnfinishedFrameMiB"] = 1;
    restart();
    webPort = ts->server().webClientPort();
    host = "127.0.0.1:" + std::to_string(webPort);
    TestClient& large = browser("large");
    TestClient& other = browser("other");
    const auto message = clientFrame(0x2, std::string(3u << 20, 'x'));
    large.sendBytes(std::span(message).first(3u << 19));  // may fail once the server has closed it
    EXPECT_TRUE(large.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Disconnecting client {}: Unfinished data limit", ids["large"])));
    other.framesBeforeSync();
    EXPECT_TRUE(eventually([&] { return ts->server().connectionCount() == 1u; }));
    EXPECT_EQ(ts->server().unfinishedFrameBytes(), 0);
}

TEST_F(WebClientSession, BrowsersShareTheLoginLimitsOfTcpClients) {
    config["server"]["maxPendingPerAddress"] = 1;
    restart();
    webPort = ts->server().webClientPort();
    TestClient waiting;
    ASSERT_TRUE(waiting.connect(ts->port()));  // a desktop client not logged in yet
    ASSERT_TRUE(waiting.hello());
    TestClient web;
    web.useWebSocket();
    ASSERT_TRUE(web.connect(webPort));
    EXPECT_TRUE(web.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor("connections not logged in yet"));
}

}  // namespace
}  // namespace Brimwell::Test
