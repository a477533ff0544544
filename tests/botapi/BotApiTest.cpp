// The Bot API on the real server: authentication, commands, events, phantom users, hostile
// frames, a bot that stops reading, and stop with bots connected.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "botapi/BotAPI.h"
#include "support/LoggedInServer.h"
#include "support/Wire.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

struct Reply {
    uint16_t status = 0xFFFF;
    std::string text;
};

struct Event {
    uint8_t code = 0;
    nlohmann::ordered_json body;
};

// A bot on the wire: every frame it reads must be the one the test expects next.
class TestBot : public TestClient {
public:
    Reply auth(const std::string& token) {
        send(PacketWriter(kBotAuth).writeString(token));
        return reply(kBotAuthResult);
    }
    // The command's result; events the command itself caused are skipped unless `strict`.
    Reply command(uint8_t code, const std::string& args, bool strict = false) {
        send(PacketWriter(kBotCommand).writeU8(code).writeString(args));
        return reply(kBotCommandResult, strict);
    }
    // The next frame, which must be an event; its JSON parsed strictly.
    std::optional<Event> event() {
        auto f = readFrame();
        if (!f || f->type != kBotEvent) return std::nullopt;
        PacketReader r = f->reader();
        Event e;
        e.code = r.readU8();
        e.body = nlohmann::ordered_json::parse(r.readString());  // strict: raw control bytes fail
        return e;
    }

private:
    Reply reply(uint16_t type, bool strict = true) {
        auto f = strict ? readFrame() : waitFor(type);
        if (!f || f->type != type) return {};
        PacketReader r = f->reader();
        Reply out;
        out.status = r.readU16();
        out.text = r.readString();
        return out;
    }
};

class BotApi : public LoggedInServer {
protected:
    uint16_t botPort() { return ts->server().botApi()->port(); }

    DB::BotToken makeToken(const std::string& name, const std::string& description = "helper") {
        return vs->createBotToken(name, description, 0);
    }

    // A connected bot, authenticated with a fresh token unless told otherwise.
    TestBot& bot(const std::string& name = "Robo") {
        bots.push_back(std::make_unique<TestBot>());
        TestBot& b = *bots.back();
        EXPECT_TRUE(b.connect(botPort()));
        if (!name.empty()) {
            const auto token = makeToken(name);
            botIds[&b] = token.id;
            const Reply r = b.auth(token.token);
            EXPECT_EQ(r.status, 0);
            // The answer leaves before the session is published to the event senders; a command
            // runs after that, so from its answer on no event can pass the bot by.
            expectNothingBefore(b);
        }
        return b;
    }

    // A sync round trip: the first frame after it must be its own answer.
    static void expectNothingBefore(TestBot& b) {
        const Reply r = b.command(5, "{}", true);
        EXPECT_EQ(r.status, 0) << "another frame came first";
    }

    std::vector<std::unique_ptr<TestBot>> bots;
    std::map<TestBot*, int64_t> botIds;
};

Frame requireFrame(TestClient& c, uint16_t type) {
    auto f = c.waitFor(type);
    EXPECT_TRUE(f) << "frame " << type;
    return f ? *f : Frame{};
}

}  // namespace

TEST_F(BotApi, AuthenticationStatusesAndThePhantomUser) {
    TestClient& watcher = client("watcher");
    const auto token = makeToken("Robo", "does chores");

    TestBot b;
    ASSERT_TRUE(b.connect(botPort()));
    b.send(PacketWriter(kBotCommand).writeU8(4).writeString("{}"));  // before auth: no answer
    const Reply bad = b.auth("not-a-token");
    EXPECT_EQ(bad.status, 30);  // the first frame the bot sees: the command got nothing
    EXPECT_EQ(bad.text, "Invalid or inactive bot token");
    EXPECT_TRUE(ts->logs().waitFor("[BotAPI] Bot session 1 auth failed \xE2\x80\x93 bad token"));

    const Reply good = b.auth(token.token);  // the session stayed open for a second try
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.text, "Authenticated as: Robo");
    b.send(PacketWriter(kBotAuth).writeString(token.token));  // ignored once authenticated
    expectNothingBefore(b);
    EXPECT_GT(ts->server().database()->ListBotTokens().at(0).last_used_at, 0);

    const uint32_t phantom = 0x80000000u | static_cast<uint32_t>(token.id);
    Frame joined = requireFrame(watcher, kClientJoined);
    PacketReader r = joined.reader();
    const ClientInfo info = readClientInfo(r);
    EXPECT_EQ(info.clientId, phantom);
    EXPECT_EQ(info.nickname, "Robo");
    EXPECT_EQ(info.channelId, 0);
    EXPECT_TRUE(info.isBot);
    EXPECT_EQ(info.botDescription, "does chores");
    EXPECT_TRUE(ts->logs().waitFor(
        fmt::format("[BotUser] Bot 'Robo' (id={}) registered as phantom user {:08X}", token.id, phantom)));

    // A client arriving later sees the bot in its client list.
    TestClient& late = client("late");
    bool listed = false;
    for (const Frame& f : late.burst) {
        if (f.type != kClientList) continue;
        PacketReader list = f.reader();
        for (uint32_t n = list.readU32(); n > 0; --n) listed |= readClientInfo(list).clientId == phantom;
    }
    EXPECT_TRUE(listed);

    b.close();
    Frame left = requireFrame(watcher, kClientLeft);
    EXPECT_EQ(left.reader().readU32(), phantom);
    EXPECT_TRUE(eventually([&] { return ts->server().botApi()->sessionCount() == 0; }));
    EXPECT_TRUE(ts->logs().waitFor("[BotAPI] Bot session 1 disconnected (Robo)"));
}

TEST_F(BotApi, CommandsWithTheirQuirks) {
    ChannelInfo five;
    five.name = "Five";
    const uint16_t fiveId = addChannel(five);
    ChannelInfo locked;
    locked.name = "Locked";
    locked.password = "pw";
    locked.hasPassword = true;
    const uint16_t lockedId = addChannel(locked);
    ChannelInfo full;
    full.name = "Full";
    full.maxUsers = 1;
    const uint16_t fullId = addChannel(full);

    TestClient& inFive = client("in five");
    TestClient& inLobby = client("in \"lobby\"");
    TestClient& blocker = client("blocker");
    for (auto [c, ch] : {std::pair{&inFive, fiveId}, std::pair{&blocker, fullId}}) {
        c->send(PacketWriter(kChannelJoin).writeU16(ch).writeString(""));
        ASSERT_EQ(joinResult(*c), jr(0, ch));
    }
    TestBot& b = bot("Robo");
    const std::string ok = R"({"ok":true})";

    // Text to one channel: only its members, channel field set, id 0, "[Bot] " name.
    EXPECT_EQ(b.command(1, fmt::format(R"({{"text":"hi five","channelId":{}}})", fiveId)).text, ok);
    const Chat toFive = readChat(requireFrame(inFive, kChatMessage));
    EXPECT_EQ(toFive.sender, 0u);
    EXPECT_EQ(toFive.channel, fiveId);
    EXPECT_EQ(toFive.name, "[Bot] Robo");
    EXPECT_EQ(toFive.text, "hi five");
    EXPECT_EQ(toFive.id, 0u);
    // "all":true reaches everyone with channel 0; a space after the colon empties the text.
    EXPECT_EQ(b.command(1, fmt::format(R"({{"text": "lost","channelId":{},"all":true}})", fiveId)).text, ok);
    for (TestClient* c : {&inLobby, &inFive}) {
        const Chat all = readChat(requireFrame(*c, kChatMessage));
        EXPECT_EQ(all.channel, 0);
        EXPECT_EQ(all.text, "");
    }

    struct Case {
        uint8_t code;
        std::string args;
        uint16_t status;
        std::string result;
    };
    const uint32_t lobbyId = ids["in \"lobby\""];
    const Case cases[] = {
        {2, R"({"clientId":999999})", 7, R"({"ok":false,"error":"User not found"})"},
        {6, R"({"clientId":999999})", 7, R"({"ok":false,"error":"User not found"})"},
        {3, fmt::format(R"({{"clientId":{},"channelId":{}}})", lobbyId, lockedId), 7,
         R"({"ok":false,"error":"Move failed"})"},
        {3, fmt::format(R"({{"clientId":{},"channelId":{}}})", lobbyId, fullId), 7,
         R"({"ok":false,"error":"Move failed"})"},
        {3, fmt::format(R"({{"clientId":"{}","channelId": "{}"}})", lobbyId, fiveId), 0, ok},
        {0, "{}", 255, R"({"error":"Unknown command"})"},
        {7, "{}", 255, R"({"error":"Unknown command"})"},
        {255, "{}", 255, R"({"error":"Unknown command"})"},
        {4, "", 0,
         fmt::format(R"([{{"clientId":{},"nickname":"in five","channelId":{}}},)"
                     R"({{"clientId":{},"nickname":"in \"lobby\"","channelId":{}}},)"
                     R"({{"clientId":{},"nickname":"blocker","channelId":{}}}])",
                     ids["in five"], fiveId, lobbyId, fiveId, ids["blocker"], fullId)},
        {5, "", 0,
         fmt::format(R"([{{"channelId":1,"name":"Lobby","parentId":0,"userCount":0}},)"
                     R"({{"channelId":{},"name":"Full","parentId":0,"userCount":1}},)"
                     R"({{"channelId":{},"name":"Locked","parentId":0,"userCount":0}},)"
                     R"({{"channelId":{},"name":"Five","parentId":0,"userCount":2}}])",
                     fullId, lockedId, fiveId)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args + " code " + std::to_string(c.code));
        const Reply reply = b.command(c.code, c.args);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.text, c.result);
    }

    // No digit after a key: the frame is dropped unanswered and the session goes on.
    b.send(PacketWriter(kBotCommand).writeU8(2).writeString(R"({"clientId":"none"})"));
    b.send(PacketWriter(kBotCommand).writeU8(4));  // short payload
    expectNothingBefore(b);

    // Without "durationSec" a ban is for good.
    EXPECT_EQ(b.command(6, fmt::format(R"({{"clientId":{},"reason":"spam"}})", ids["blocker"])).text, ok);
    EXPECT_TRUE(blocker.waitClosed());
    const auto bans = vs->bans();
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].expiresAt, 0);
    EXPECT_EQ(bans[0].reason, "spam");
    EXPECT_EQ(bans[0].bannedBy, 0u);
}

TEST_F(BotApi, BanDurationIsTakenFromItsDigits) {
    TestClient& first = client("first");
    TestClient& second = client("second");
    TestBot& b = bot();
    vs->setClockForTest([] { return int64_t{1'000'000}; });
    EXPECT_EQ(b.command(6, fmt::format(R"({{"clientId":{},"durationSec":-90}})", ids["first"])).status, 0);
    EXPECT_TRUE(first.waitClosed());
    ASSERT_EQ(vs->bans().size(), 1u);
    EXPECT_EQ(vs->bans()[0].expiresAt, 1'000'090);
    EXPECT_EQ(vs->bans()[0].reason, "Bot ban");
    // A duration past the clock's range bans for good instead of overflowing.
    EXPECT_EQ(b.command(6, fmt::format(R"({{"clientId":{},"durationSec":9223372036854775807}})", ids["second"])).status,
              0);
    EXPECT_TRUE(second.waitClosed());
    ASSERT_EQ(vs->bans().size(), 1u);  // the same address: replaced
    EXPECT_EQ(vs->bans()[0].expiresAt, 0);
}

TEST_F(BotApi, ListsTooLongForOneFrameStayWholeJson) {
    for (int i = 0; i < 100; ++i) {
        ChannelInfo c;
        c.name = std::string(128, '\x01');  // six bytes each once escaped
        addChannel(c);
    }
    TestBot& b = bot();
    const Reply r = b.command(5, "{}");
    ASSERT_EQ(r.status, 0);
    EXPECT_LE(r.text.size(), 0xFFFFu);
    const auto list = nlohmann::json::parse(r.text);
    ASSERT_TRUE(list.is_array());
    EXPECT_GT(list.size(), 50u);
    EXPECT_LT(list.size(), 101u);
    EXPECT_EQ(list[0]["name"], "Lobby");
}

TEST_F(BotApi, KickUsesItsDefaultReason) {
    TestClient& target = client("target");
    TestBot& b = bot();
    EXPECT_EQ(b.command(2, fmt::format(R"({{"clientId":{}}})", ids["target"])).status, 0);
    EXPECT_TRUE(target.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Disconnecting client {}: Kicked: Bot kick", ids["target"])));
}

TEST_F(BotApi, EveryDoorRaisesEventsAtEveryBotAsStrictJson) {
    TestBot& one = bot("One");
    TestBot& two = bot("Two");
    TestBot stranger;  // connected, never authenticated
    ASSERT_TRUE(stranger.connect(botPort()));

    const std::string nick = "q\"b\\s";  // control bytes come in the chat text and the channel name
    // Each door's change, then the event it must raise at both bots.
    const auto expectEvent = [&](uint8_t code, const nlohmann::ordered_json& body) {
        for (TestBot* b : {&one, &two}) {
            const auto e = b->event();
            ASSERT_TRUE(e) << "event " << int(code);
            EXPECT_EQ(e->code, code);
            EXPECT_EQ(e->body.dump(), body.dump());  // members in their fixed order
        }
    };
    TestClient& c = client(nick);
    const uint32_t id = ids[nick];
    expectEvent(1, nlohmann::ordered_json{{"clientId", id}, {"nickname", nick}, {"channelId", 1}});
    c.send(PacketWriter(kChatSend).writeString("hello\tworld\nnext\r"));
    expectEvent(3, nlohmann::ordered_json{
                       {"clientId", id}, {"channelId", 1}, {"nickname", nick}, {"text", "hello\tworld\nnext\r"}});
    ChannelInfo room;
    room.name = "Room\x01";
    const uint16_t roomId = vs->createChannel(room, 0);  // the console's and panel's door
    ASSERT_NE(roomId, 0);
    expectEvent(4, nlohmann::ordered_json{{"channelId", roomId}, {"name", "Room\x01"}, {"parentId", 0}});
    ASSERT_TRUE(vs->deleteChannel(roomId, 0));
    expectEvent(5, nlohmann::ordered_json{{"channelId", roomId}});
    c.close();
    expectEvent(2, nlohmann::ordered_json{{"clientId", id}, {"nickname", nick}});

    // A bot's own text raises no event: the next frame is the answer to the sync command.
    EXPECT_EQ(one.command(1, R"({"text":"quiet","all":true})", true).status, 0);
    expectNothingBefore(one);
    expectNothingBefore(two);
    // The unauthenticated session got nothing: its first frame answers its BotAuth.
    EXPECT_EQ(stranger.auth("wrong").status, 30);
}

TEST_F(BotApi, BadFramesEndTheSessionAndThePhantomLeaves) {
    TestClient& watcher = client("watcher");
    const uint8_t payload[] = {0, 0};
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
    };
    const Case cases[] = {
        {"wrong magic", rawFrame(kBotCommand, payload, 0x11223344)},
        {"version 2", rawFrame(kBotCommand, payload, 0x42575343, 2)},
        {"length 0x400001", rawFrame(kBotCommand, payload, 0x42575343, 1, 0, 0x400001)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBot& b = bot("Bad");
        const uint32_t phantom = 0x80000000u | static_cast<uint32_t>(botIds[&b]);
        Frame joined = requireFrame(watcher, kClientJoined);
        EXPECT_EQ(joined.reader().readU32(), phantom);
        ASSERT_TRUE(b.sendRaw(c.frame));
        EXPECT_TRUE(b.waitClosed());
        Frame left = requireFrame(watcher, kClientLeft);
        EXPECT_EQ(left.reader().readU32(), phantom);
    }
    // Before authentication a frame larger than a token ends the session too.
    TestBot stranger;
    ASSERT_TRUE(stranger.connect(botPort()));
    ASSERT_TRUE(stranger.sendRaw(rawFrame(kBotAuth, payload, 0x42575343, 1, 0, 0x20000)));
    EXPECT_TRUE(stranger.waitClosed());
    EXPECT_TRUE(eventually([&] { return ts->server().botApi()->sessionCount() == 0; }));
}

TEST_F(BotApi, ABotThatNeverReadsIsCutWithoutStallingChat) {
    TestBot& sleeper = bot("Sleeper");
    const int rcvbuf = 4096;
    ::setsockopt(sleeper.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    // Each chatter alone in its channel, so only the bot's queue grows with the traffic.
    constexpr int kClients = 50, kMessages = 16;
    std::vector<TestClient*> chatters;
    for (int i = 0; i < kClients; ++i) {
        ChannelInfo ch;
        ch.name = "c" + std::to_string(i);
        const uint16_t chId = addChannel(ch);
        TestClient& c = client("chatter" + std::to_string(i));
        c.send(PacketWriter(kChannelJoin).writeU16(chId).writeString(""));
        ASSERT_EQ(joinResult(c), jr(0, chId));
        chatters.push_back(&c);
    }
    const std::string text(4096, '\x01');  // six bytes each in the event's JSON
    for (int m = 0; m < kMessages; ++m) {
        for (TestClient* c : chatters) c->send(PacketWriter(kChatSend).writeString(text));
        for (TestClient* c : chatters) ASSERT_TRUE(c->waitFor(kChatMessage, 20s)) << "chat stalled at round " << m;
    }
    EXPECT_TRUE(ts->logs().waitFor("send queue overflow", 20s));
    EXPECT_TRUE(eventually([&] { return ts->server().botApi()->sessionCount() == 0; }, 20s));
}

TEST_F(BotApi, StopWithBotsConnectedInTheMiddleOfABroadcast) {
    TestBot& a = bot("A");
    bot("B");
    bot("C");
    TestClient& chatter = client("chatter");
    std::atomic<bool> done{false};
    std::thread domain([&] {
        // Events raised from another door while the server stops.
        ChannelInfo ch;
        ch.name = "x";
        while (!done.load()) {
            if (const uint16_t id = vs->createChannel(ch, 0)) vs->deleteChannel(id, 0);
        }
    });
    chatter.send(PacketWriter(kChatSend).writeString("hello"));
    a.send(PacketWriter(kBotCommand).writeU8(1).writeString(R"({"text":"x","all":true})"));
    ASSERT_TRUE(eventually([&] { return ts->logs().count("[VServer 1] Channel") > 10; }));
    ts->stop();
    done.store(true);
    domain.join();
    EXPECT_EQ(ts->server().botApi()->sessionCount(), 0u);
    EXPECT_TRUE(a.waitClosed());
}

TEST_F(BotApi, AConnectionThatDoesNotAuthenticateInTimeIsClosed) {
    config["server"]["botApi"] = {{"authTimeoutSeconds", 1}};
    restart();
    TestBot idle;
    ASSERT_TRUE(idle.connect(botPort()));
    TestBot& working = bot("Robo");  // authenticated at once: it stays
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor("[BotAPI] Bot session 1 closed: not authenticated within 1000 ms"));
    expectNothingBefore(working);
}

TEST_F(BotApi, EightUnauthenticatedConnectionsPerAddressAtMost) {
    std::vector<std::unique_ptr<TestBot>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(std::make_unique<TestBot>());
        ASSERT_TRUE(waiting.back()->connect(botPort()));
    }
    ASSERT_TRUE(eventually([&] { return ts->server().botApi()->sessionCount() == 8; }));
    TestBot ninth;
    ASSERT_TRUE(ninth.connect(botPort()));
    EXPECT_TRUE(ninth.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor("[BotAPI] Too many unauthenticated bot connections from this address; refusing"));
    // Another address gets in, and one that authenticates makes room for the next.
    TestBot other;
    ASSERT_TRUE(other.connect(botPort(), "127.0.0.2"));
    EXPECT_EQ(other.auth(makeToken("Other").token).status, 0);
    EXPECT_EQ(waiting[0]->auth(makeToken("First").token).status, 0);
    ASSERT_TRUE(ts->logs().waitFor("Bot 'First' (session 1) authenticated"));  // logged once it counts
    TestBot tenth;
    ASSERT_TRUE(tenth.connect(botPort()));
    EXPECT_EQ(tenth.auth(makeToken("Tenth").token).status, 0);
}

// A revoked token's sessions are closed, whoever revoked it; other bots stay.
TEST_F(BotApi, RevokingATokenClosesItsLiveSessions) {
    TestClient& admin = client("admin", "key");
    const auto shared = makeToken("Shared");
    TestBot first, second;
    for (TestBot* b : {&first, &second}) {
        ASSERT_TRUE(b->connect(botPort()));
        ASSERT_EQ(b->auth(shared.token).status, 0);
    }
    TestBot& other = bot("Other");
    admin.send(PacketWriter(kBotTokenRevoke).writeU64(static_cast<uint64_t>(shared.id)));
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(second.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor("closed: its token was revoked"));
    EXPECT_EQ(ts->logs().count("(Shared) closed: its token was revoked"), 2u);
    expectNothingBefore(other);

    // A token deleted by another door (the panel, or SQL) goes the same way.
    ts->server().database()->DeleteBotToken(botIds[&other]);
    EXPECT_TRUE(other.waitClosed());
}

TEST(BotApiStart, APortInUseLeavesTheServerRunning) {
    TempDir dir;
    TestServer first;
    ASSERT_TRUE(first.start());
    auto config = TestServer::baseConfig(dir);
    config["server"]["botApiPort"] = first.server().botApi()->port();
    TestServer second(config);
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(second.logs().waitFor(
        fmt::format("Bot API server failed to start on port {}", first.server().botApi()->port())));
    EXPECT_EQ(second.server().botApi(), nullptr);
    TestClient c;
    EXPECT_NE(c.login(second.port(), "still here"), 0u);
}

TEST_F(BotApi, TheExampleBotAnswersPing) {
    if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 not installed";
    TestClient& watcher = client("watcher");
    const auto token = makeToken("Pinger");
    const std::string command = fmt::format("python3 {}/examples/bots/ping_bot.py {} 127.0.0.1 {} 2>&1",
                                            BRIMWELL_SOURCE_DIR, token.token, botPort());
    FILE* bot = ::popen(command.c_str(), "r");
    ASSERT_NE(bot, nullptr);
    ASSERT_TRUE(watcher.waitFor(kClientJoined, 20s));  // the bot is in
    watcher.send(PacketWriter(kChatSend).writeString("!ping"));
    std::optional<Frame> answer;
    while ((answer = watcher.waitFor(kChatMessage, 20s))) {
        if (readChat(*answer).name == "[Bot] Pinger") break;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(readChat(*answer).channel, 1);
    EXPECT_EQ(readChat(*answer).text, "pong");
    ts->stop();  // the bot leaves when its connection ends
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, bot) != nullptr) output += line;
    ::pclose(bot);
    EXPECT_NE(output.find("Authenticated as: Pinger"), std::string::npos) << output;
    EXPECT_NE(output.find(R"({"event": 3, "clientId": )"), std::string::npos) << output;
}
