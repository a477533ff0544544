// Hostile clients against the real server on 127.0.0.1: connections that never log in,
// oversized frames before login, and chat floods. A normal client is served during and after.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <vector>

#include "protocol/Frame.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "support/Wire.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

std::atomic<int64_t> fakeNow{kSecond};
int64_t fakeClock() { return fakeNow.load(); }

nlohmann::json configWith(const TempDir& dir, const nlohmann::json& server) {
    nlohmann::json config = TestServer::baseConfig(dir);
    config["server"].update(server);
    config["virtualServers"] = {{{"id", 1}, {"name", "VS"}, {"maxSlots", 32}}};
    return config;
}

uint16_t freeTcpPort() {
    ListenError error;
    Socket s = listenTcp(0, error);
    return localPort(s.fd());
}

std::unique_ptr<TestClient> connected(uint16_t port, const char* source = nullptr) {
    auto client = std::make_unique<TestClient>();
    EXPECT_TRUE(client->connect(port, source));
    return client;
}

}  // namespace

TEST(HostileConnections, IdleConnectionsCannotLockOutRealClients) {
    TempDir dir;
    TestServer ts(configWith(dir, {{"loginTimeoutSeconds", 2}}));
    ASSERT_TRUE(ts.start());

    // 32 connections from one address that never log in, on a server with 32 slots.
    std::vector<std::unique_ptr<TestClient>> idle;
    for (int i = 0; i < 32; ++i) idle.push_back(connected(ts.port()));
    ASSERT_TRUE(idle[0]->send(PacketWriter(kHello)));  // greeted but silent counts the same
    ASSERT_TRUE(eventually([&] { return ts.logs().count("8 connections not logged in yet") == 24; }));
    for (int i = 8; i < 32; ++i) EXPECT_TRUE(idle[i]->waitClosed()) << i;  // accepted in connect order

    // Meanwhile a client from another address logs in at once; one more from the crowded one does not.
    auto real = connected(ts.port(), "127.0.0.2");
    ASSERT_TRUE(real->hello());
    ASSERT_EQ(real->auth("real")->status, 0);
    auto ninth = connected(ts.port());
    EXPECT_TRUE(ninth->waitClosed());

    // At the deadline the idle ones are gone; the logged-in client stays.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(idle[i]->waitClosed(10s)) << i;
    EXPECT_EQ(ts.logs().count("Login timeout"), 8u);
    real->framesBeforeSync();  // still served

    // Logging in frees the slot of the address: 8 pending, all log in, then a ninth gets in.
    std::vector<std::unique_ptr<TestClient>> crowd;
    for (int i = 0; i < 8; ++i) {
        crowd.push_back(connected(ts.port()));
        ASSERT_TRUE(crowd.back()->hello()) << i;
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(crowd[i]->auth(fmt::format("crowd{}", i))->status, 0) << i;
    TestClient late;
    EXPECT_NE(late.login(ts.port(), "late"), 0u);

    // A virtual server's own port counts against the same address.
    const uint16_t ownPort = freeTcpPort();
    VirtualServerConfig second;
    second.id = 2;
    second.name = "Second";
    second.tcpPort = ownPort;
    ASSERT_TRUE(ts.server().createVirtualServer(second));
    std::vector<std::unique_ptr<TestClient>> onOwnPort;
    for (int i = 0; i < 9; ++i) onOwnPort.push_back(connected(ownPort));
    EXPECT_TRUE(onOwnPort[8]->waitClosed());
    EXPECT_TRUE(eventually([&] { return ts.logs().count("8 connections not logged in yet") == 26; }));
    real->framesBeforeSync();  // still served
}

TEST(HostileConnections, FramesOverTheLoginLimitAreCutBeforeLoginAndAcceptedAfter) {
    TempDir dir;
    TestServer ts(configWith(dir, nlohmann::json::object()));
    ASSERT_TRUE(ts.start());
    TestClient member;
    ASSERT_NE(member.login(ts.port(), "member"), 0u);
    const std::vector<uint8_t> part(1000, 0x55);
    const uint32_t limit = ClientSession::kMaxPayloadBeforeLogin;

    // Half-sent frames: only the header and a little of the payload ever arrive.
    for (const bool greeted : {false, true}) {
        SCOPED_TRACE(greeted ? "after Hello" : "before Hello");
        TestClient hostile;
        ASSERT_TRUE(hostile.connect(ts.port()));
        if (greeted) {
            ASSERT_TRUE(hostile.hello());
        }
        ASSERT_TRUE(hostile.sendRaw(rawFrame(0x7E55, part, 0x42575343, 1, 0, 0x400000)));
        EXPECT_TRUE(hostile.waitClosed());
        member.framesBeforeSync();  // still served
    }
    EXPECT_EQ(ts.logs().count("oversized packet 4194304 bytes"), 2u);
    EXPECT_EQ(ts.logs().count("Oversized packet"), 2u);

    // One byte over the limit is cut; a frame at the limit is read whole and the login goes on.
    TestClient over;
    ASSERT_TRUE(over.connect(ts.port()));
    ASSERT_TRUE(over.sendRaw(rawFrame(0x7E55, part, 0x42575343, 1, 0, limit + 1)));
    EXPECT_TRUE(over.waitClosed());
    TestClient atLimit;
    ASSERT_TRUE(atLimit.connect(ts.port()));
    ASSERT_TRUE(atLimit.sendRaw(rawFrame(0x7E55, std::vector<uint8_t>(limit, 0x55))));
    ASSERT_TRUE(atLimit.hello());
    ASSERT_EQ(atLimit.auth("atLimit")->status, 0);

    // After login the full frame size is allowed again.
    ASSERT_TRUE(member.sendRaw(rawFrame(0x7E55, std::vector<uint8_t>(limit * 2, 0x55))));
    member.framesBeforeSync();  // still served
}

namespace {

struct FloodCase {
    bool enabled;
    size_t delivered;  // of 100 chat messages sent at one instant
    size_t errors;
};

// Keeps test names stable: the default printer would dump the padding bytes too.
void PrintTo(const FloodCase& c, std::ostream* os) { *os << (c.enabled ? "flood control on" : "flood control off"); }

class ChatFlood : public ::testing::TestWithParam<FloodCase> {};

// Reads until the chat of `from` with `marker` (empty: the sync answer); counts its other chats
// and direct messages, and errors.
struct Seen {
    size_t chats = 0;
    size_t directMessages = 0;
    size_t errors = 0;
};
Seen readUntil(TestClient& client, uint32_t from, const std::string& marker) {
    Seen seen;
    while (auto frame = client.readFrame()) {
        PacketReader r = frame->reader();
        if (marker.empty() && TestClient::isSyncAnswer(*frame)) return seen;
        if (frame->type == kError) {
            EXPECT_EQ(r.readU16(), 4);
            EXPECT_EQ(r.readString(), "You are sending too fast.");
            ++seen.errors;
        } else if (frame->type == kChatMessage) {
            const Chat chat = readChat(*frame);
            if (chat.sender != from) continue;
            if (chat.text == marker) return seen;
            ++seen.chats;
        } else if (frame->type == kDirectMessage && r.readU32() == from) {
            ++seen.directMessages;
        }
    }
    ADD_FAILURE() << "marker " << marker << " never arrived";
    return seen;
}

}  // namespace

TEST_P(ChatFlood, FlooderIsThrottledWhileTheChannelKeepsReading) {
    const FloodCase c = GetParam();
    TempDir dir;
    // The clock stands still unless the test moves it.
    TestServer ts(configWith(dir, {{"flood", {{"enabled", c.enabled}}}}), ServerOptions{.clock = fakeClock});
    ASSERT_TRUE(ts.start());
    TestClient flooder, reader;
    const uint32_t flooderId = flooder.login(ts.port(), "flooder");
    ASSERT_NE(flooderId, 0u);
    ASSERT_NE(reader.login(ts.port(), "reader"), 0u);

    std::vector<uint8_t> burst;
    for (int i = 0; i < 100; ++i) {
        const auto frame = PacketWriter(kChatSend).writeString(fmt::format("spam {}", i)).build();
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(flooder.sendRaw(burst));
    ASSERT_TRUE(flooder.sendSync());
    const Seen atFlooder = readUntil(flooder, flooderId, "");
    EXPECT_EQ(atFlooder.chats, c.delivered);
    EXPECT_EQ(atFlooder.errors, c.errors);

    fakeNow += kSecond;  // the bucket refills: the marker gets through
    ASSERT_TRUE(flooder.send(PacketWriter(kChatSend).writeString("marker")));
    const Seen atReader = readUntil(reader, flooderId, "marker");
    EXPECT_EQ(atReader.chats, c.delivered);
    EXPECT_EQ(atReader.errors, 0u);
    reader.framesBeforeSync();  // still served
}

INSTANTIATE_TEST_SUITE_P(HostileConnections, ChatFlood,
                         ::testing::Values(FloodCase{true, 40, 1}, FloodCase{false, 100, 0}),
                         [](const auto& c) { return c.param.enabled ? "On" : "Off"; });

TEST(HostileConnections, ChatDirectMessagesContentAndReactionsShareOneBudget) {
    TempDir dir;
    TestServer ts(configWith(dir, {{"flood", {{"burst", 8}, {"perSecond", 1}}}}), ServerOptions{.clock = fakeClock});
    ASSERT_TRUE(ts.start());
    TestClient flooder, reader;
    const uint32_t flooderId = flooder.login(ts.port(), "flooder");
    const uint32_t readerId = reader.login(ts.port(), "reader");
    ASSERT_NE(flooderId * readerId, 0u);

    // 2 of each kind spend the burst of 8; the direct message and chat after them are dropped.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(flooder.send(PacketWriter(kChannelContentUpdate).writeU16(1).writeString("{}")));
        ASSERT_TRUE(flooder.send(PacketWriter(kChannelReaction).writeU16(1).writeString("post").writeString("+1")));
        ASSERT_TRUE(
            flooder.send(PacketWriter(kDirectMessageSend).writeU32(readerId).writeString(fmt::format("dm {}", i))));
        ASSERT_TRUE(flooder.send(PacketWriter(kChatSend).writeString(fmt::format("chat {}", i))));
    }
    ASSERT_TRUE(flooder.send(PacketWriter(kDirectMessageSend).writeU32(readerId).writeString("dropped")));
    ASSERT_TRUE(flooder.send(PacketWriter(kChatSend).writeString("dropped")));
    ASSERT_TRUE(flooder.sendSync());
    EXPECT_EQ(readUntil(flooder, flooderId, "").errors, 1u);

    fakeNow += kSecond;
    ASSERT_TRUE(flooder.send(PacketWriter(kChatSend).writeString("marker")));
    const Seen atReader = readUntil(reader, flooderId, "marker");
    EXPECT_EQ(atReader.chats, 2u);
    EXPECT_EQ(atReader.directMessages, 2u);
    reader.framesBeforeSync();  // still served
}

// Joins, leaves and status changes spend the same budget as chat: an observer that reads nothing
// while a member floods them stays connected, having been sent no more than the burst's worth.
// A join into the channel the member is in already sends nothing to anyone.
TEST(HostileConnections, JoinAndStatusFloodsCannotDrownAnObserverThatDoesNotRead) {
    TempDir dir;
    // The default budget on a frozen clock: exactly the burst gets through.
    TestServer ts(configWith(dir, nlohmann::json::object()), ServerOptions{.clock = fakeClock});
    ASSERT_TRUE(ts.start());
    const auto vs = ts.server().findVirtualServer(1);
    std::vector<uint16_t> rooms;
    for (int i = 0; i < 5; ++i) {  // with long descriptions: every channel list is about 40 KiB
        ChannelInfo room;
        room.name = fmt::format("Room {}", i);
        room.description = std::string(8000, 'd');
        rooms.push_back(vs->addChannelInMemory(room).id);
    }
    TestClient observer, flooder;
    ASSERT_NE(observer.login(ts.port(), "observer"), 0u);
    ASSERT_NE(flooder.login(ts.port(), "flooder"), 0u);
    observer.framesBeforeSync();
    const auto join = [](uint16_t channel) { return PacketWriter(kChannelJoin).writeU16(channel).writeString(""); };

    ASSERT_TRUE(flooder.send(join(1)));  // it is in the Lobby already
    auto stay = flooder.waitFor(kChannelJoinResult);
    ASSERT_TRUE(stay);
    EXPECT_EQ(stay->payload, (std::vector<uint8_t>{0, 0, 1, 0}));
    EXPECT_TRUE(observer.framesBeforeSync().empty());

    // 2,000 requests in one go, joins between two rooms and status changes in turn.
    std::vector<uint8_t> flood;
    for (int i = 0; i < 1000; ++i) {
        for (const auto& frame : {join(rooms[i % 2]).build(), PacketWriter(kClientStatus).writeU8(i % 3).build()})
            flood.insert(flood.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(flooder.sendRaw(flood));
    const auto answers = flooder.framesBeforeSync();
    // What was left of the burst of 40: 20 joins and 19 status changes.
    EXPECT_EQ(countOf(answers, kChannelJoinResult), 20u);
    EXPECT_EQ(errorTextsOf(answers), std::vector<std::string>{"You are sending too fast."});

    const auto seen = observer.framesBeforeSync();  // still connected, and sent everything
    EXPECT_EQ(countOf(seen, kClientEnteredChannel), 20u);
    EXPECT_EQ(countOf(seen, kClientStatus), 19u);
    size_t bytes = 0;
    for (const Frame& f : seen) bytes += kHeaderSize + f.payload.size();
    // The README's bound: a burst of requests, each at most two channel lists and 4.3 KiB.
    EXPECT_LE(bytes, 40 * (2 * vs->buildChannelList().size() + 4400));
}
