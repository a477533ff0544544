// Hello, Auth and the login burst over the wire.
#include <gtest/gtest.h>

#include <thread>

#include "db/IDatabase.h"
#include "protocol/PacketReader.h"
#include "support/Files.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "support/Wire.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Replaces the base config's virtual server list with the one server given, so each test sets its
// id, name, slots and credentials.
nlohmann::json configWith(const TempDir& dir, nlohmann::json vserver) {
    auto config = TestServer::baseConfig(dir);
    config["virtualServers"] = nlohmann::json::array({std::move(vserver)});
    return config;
}

}  // namespace

TEST(Handshake, HelloReplyDescribesTheVirtualServer) {
    TempDir dir;
    TestServer ts(configWith(dir, {{"id", 7}, {"name", "Seven"}, {"maxSlots", 5}}));
    ASSERT_TRUE(ts.start());
    TestClient idle, c;
    ASSERT_TRUE(idle.connect(ts.port()));
    ASSERT_TRUE(c.connect(ts.port()));
    // Both connections must be registered before Hello, or the reported client count could still
    // be 1.
    ASSERT_TRUE(eventually([&] { return ts.server().findVirtualServer(7)->clientCount() == 2; }));
    ASSERT_TRUE(c.send(PacketWriter(kHello).writeU32(0xFFFFFFFF)));  // bytes after Hello are ignored
    auto reply = c.waitFor(kHelloReply);
    ASSERT_TRUE(reply);
    PacketReader r = reply->reader();
    // Reply layout as read: a byte expected to be 1, the virtual server id, its name, the slot
    // limit and the current client count.
    EXPECT_EQ(r.readU8(), 1);
    EXPECT_EQ(r.readU16(), 7);
    EXPECT_EQ(r.readString(), "Seven");
    EXPECT_EQ(r.readU32(), 5u);
    EXPECT_EQ(r.readU32(), 2u);  // clients that never logged in count too
}

TEST(Handshake, PasswordAndKeyMatrix) {
    struct Case {
        const char* serverPassword;
        const char* serverKey;
        const char* presented;
        uint16_t status;
        uint8_t role;
    };
    // Each row is server password, server key, presented secret, expected status and role. Status
    // 1 is a rejection with role 0. The key earns role 3 only when no password is set or the
    // password equals the key; against a different password it is refused. The password, or any
    // secret when no password is set, gives role 1.
    const Case cases[] = {
        {"pw", "key", "key", 1, 0},     {"pw", "key", "pw", 0, 1},  {"pw", "key", "", 1, 0},
        {"", "key", "key", 0, 3},       {"", "key", "other", 0, 1}, {"", "key", "", 0, 1},
        {"same", "same", "same", 0, 3}, {"", "", "", 0, 1},         {"", "", "anything", 0, 1},
    };
    TempDir dir;
    LogCapture logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serverPassword) + "/" + c.serverKey + "/" + c.presented);
        TestServer ts(configWith(dir, {{"id", 1}, {"serverPassword", c.serverPassword}, {"serverKey", c.serverKey}}));
        ASSERT_TRUE(ts.start());
        TestClient client;
        ASSERT_TRUE(client.connect(ts.port()));
        ASSERT_TRUE(client.hello());
        auto reply = client.auth("nick", c.presented);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->role, c.role);
        // Each row starts its own server, so a successful login is that server's first client and
        // gets id 1; a rejection carries id 0.
        EXPECT_EQ(reply->clientId, c.status == 0 ? 1u : 0u);
        // Only a rejection is retried, on the same connection and without a new Hello.
        if (c.status == 1) {
            EXPECT_TRUE(ts.logs().waitFor("Client 127.0.0.1 rejected: wrong server password"));
            // The state stays AwaitingAuth: the right password still works.
            auto retry = client.auth("nick", c.serverPassword);
            ASSERT_TRUE(retry);
            EXPECT_EQ(retry->status, 0);
        }
    }
}

TEST(Handshake, NicknameRules) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    struct Case {
        std::string nickname;
        uint16_t status;
    };
    // A nickname is text: valid UTF-8 without control characters, or refused like an empty one.
    const Case cases[] = {{std::string(64, 'n'), 0},
                          {std::string(65, 'm'), 8},
                          {"", 8},
                          {"Alice", 0},
                          {"alice", 0},
                          {"Alice", 9},
                          {"Zo\xC3\xAB \xE5\x90\x8D\xF0\x9F\x8E\xB5", 0},  // Zoë 名🎵, a space between
                          {"line\nbreak", 8},
                          {"\x1B[31mred", 8},
                          {"tab\there", 8},
                          {"del\x7F", 8},
                          {"c1\xC2\x9B", 8},        // U+009B, a terminal's CSI
                          {"cut\xC3", 8},           // a sequence cut short
                          {"\xC0\xAFoverlong", 8},  // "/" in two bytes
                          {"\xED\xA0\x80surrogate", 8},
                          {"\xF4\x90\x80\x80high", 8}};  // above U+10FFFF
    // A refused client may try again: a new connection only after a login.
    std::vector<std::unique_ptr<TestClient>> clients;
    // Starts true so the first row opens a connection; after that a new client is made only when
    // the previous one logged in, because a logged-in session gets no AuthResult for another Auth.
    bool loggedIn = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nickname);
        if (loggedIn) {
            clients.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(clients.back()->connect(ts.port()));
            ASSERT_TRUE(clients.back()->hello());
        }
        auto reply = clients.back()->auth(c.nickname);
        ASSERT_TRUE(reply);
        // Status 8 refuses the nickname and 9 means it is in use. The second "Alice" gets 9 while
        // "alice" passes, so names are compared case-sensitively; 64 bytes pass and 65 are
        // refused.
        EXPECT_EQ(reply->status, c.status);
        loggedIn = reply->status == 0;
    }
}

// What a client brings reaches the log file as one line: a forged line stays inside it, escaped.
TEST(Handshake, ALoginCannotForgeALogLine) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    // Shaped like a whole log line, and sent after a newline so that, written unescaped, it would
    // start a line of its own.
    const std::string forged = "[2025-03-07 09:41:05.123] [INFO ] Client 1 authenticated as 'root' (role=4, uid=x)";
    TestClient c;
    ASSERT_TRUE(c.connect(ts.port()) && c.hello());
    // In the nickname the newline makes the login fail with status 8; in the identity, the third
    // argument, it is accepted and must be escaped instead.
    EXPECT_EQ(c.auth("x\n" + forged)->status, 8);
    EXPECT_EQ(c.auth("honest", "", "id\n" + forged + "\x1B[2J")->status, 0);
    ASSERT_TRUE(ts.logs().waitFor("authenticated as 'honest'"));
    const std::string log = readFile(ts.dir().file("brimwell.log"));
    EXPECT_EQ(log.find("\n" + forged), std::string::npos);
    // Control bytes are written as escapes, the newline as \x0A and the escape byte as \x1B, while
    // the printable text between them stays as sent and the entry still ends with a single real
    // newline.
    EXPECT_NE(log.find("uid=id\\x0A" + forged + "\\x1B[2J)\n"), std::string::npos) << log;
}

TEST(Handshake, RacingLoginsWithOneNicknameGiveExactlyOneSuccess) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string nickname = "racer" + std::to_string(round);
        TestClient a, b;
        ASSERT_TRUE(a.connect(ts.port()) && a.hello());
        ASSERT_TRUE(b.connect(ts.port()) && b.hello());
        // Both clients send the same prebuilt Auth frame, one from a second thread, so the two
        // logins reach the server as close together as possible.
        PacketWriter auth(kAuth);
        auth.writeString(nickname).writeString("").writeString("");
        const auto frame = auth.build();
        std::thread ta([&] { a.sendRaw(frame); });
        b.sendRaw(frame);
        ta.join();
        auto ra = a.waitFor(kAuthResult), rb = b.waitFor(kAuthResult);
        ASSERT_TRUE(ra && rb);
        const uint16_t sa = ra->reader().readU16(), sb = rb->reader().readU16();
        // The first u16 of each AuthResult is its status: exactly one must be 0 and the other 9,
        // never both 0.
        EXPECT_EQ(std::min(sa, sb), 0);
        EXPECT_EQ(std::max(sa, sb), 9);
    }
}

TEST(Handshake, StoredRoleRaisesButNeverLowers) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    auto db = ts.server().database();
    // Stored records for two identities. Per the expectations below, the owner's record yields
    // role 4 despite the wrong password, while the guest's yields the default role 1 rather than
    // anything lower.
    db->SaveUser({0, "o", "owner-identity", 0, 4});
    db->SaveUser({0, "g", "guest-identity", 0, 0});
    struct Case {
        const char* identity;
        const char* password;
        uint8_t role;
        uint8_t registered;
    };
    const Case cases[] = {
        {"owner-identity", "wrong", 4, 1}, {"guest-identity", "", 1, 1}, {"unknown", "", 1, 0}, {"", "", 1, 0}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        TestClient client;
        ASSERT_TRUE(client.connect(ts.port()) && client.hello());
        auto reply = client.auth("user" + std::to_string(n++), c.password, c.identity);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 0);
        EXPECT_EQ(reply->role, c.role);
        auto status = client.waitFor(kRegistrationStatus);
        ASSERT_TRUE(status);
        // The RegistrationStatus byte is 1 only for identities found in the database; an unknown
        // or empty identity reads 0.
        EXPECT_EQ(status->reader().readU8(), c.registered);
    }
    EXPECT_TRUE(ts.logs().waitFor("authenticated as 'user0' (role=4, uid=owner-identity)"));
    EXPECT_TRUE(ts.logs().waitFor("authenticated as 'user3' (role=1, uid=<none>)"));
}

TEST(Handshake, AuthOnlyAfterHelloAndOnlyOnce) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    TestClient c;
    ASSERT_TRUE(c.connect(ts.port()));
    // Neither Auth nor chat sent before Hello may be answered: no frame may arrive ahead of the
    // HelloReply.
    ASSERT_TRUE(c.send(PacketWriter(kAuth).writeString("early").writeString("").writeString("")));
    ASSERT_TRUE(c.send(PacketWriter(kChatSend).writeString("chat before login")));
    EXPECT_TRUE(c.framesBeforeHelloReply().empty());
    auto first = c.auth("me");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 0);
    // Waiting for the join result ensures the login burst is over before the second Auth goes out.
    ASSERT_TRUE(c.waitFor(kChannelJoinResult));
    ASSERT_TRUE(c.send(PacketWriter(kAuth).writeString("again").writeString("").writeString("")));
    // A second Auth on a logged-in session gets no AuthResult at all.
    EXPECT_EQ(countOf(c.framesBeforeSync(), kAuthResult), 0u);
    // Hello again: back to AwaitingAuth, and the old nickname is still in use by this session.
    ASSERT_TRUE(c.hello());
    auto relogin = c.auth("me");
    ASSERT_TRUE(relogin);
    EXPECT_EQ(relogin->status, 9);
}

TEST(Handshake, LoginBurstInOrder) {
    TempDir dir;
    TestServer ts(configWith(dir, {{"id", 1}, {"name", "Burst"}}));
    ASSERT_TRUE(ts.start());
    TestClient idle, first;
    ASSERT_TRUE(idle.connect(ts.port()));  // never logs in
    // One idle connection and one logged-in client are present, so the burst's client list can be
    // checked for both kinds.
    ASSERT_TRUE(first.login(ts.port(), "first"));
    TestClient me;
    ASSERT_TRUE(me.connect(ts.port()) && me.hello());
    PacketWriter auth(kAuth);
    // A fourth string after nickname, password and identity; the client list shows it as the
    // newcomer's first extra field.
    auth.writeString("me").writeString("").writeString("").writeString("extra-one");
    ASSERT_TRUE(me.send(auth));
    std::vector<uint16_t> types;
    std::vector<Frame> frames;
    // Frames are collected until the join result, which ends the burst.
    while (auto f = me.readFrame()) {
        types.push_back(f->type);
        frames.push_back(*f);
        if (f->type == kChannelJoinResult) break;
    }
    EXPECT_EQ(types,
              (std::vector<uint16_t>{kAuthResult, kRegistrationStatus, kServerSettings, kChannelList, kClientList,
                                     kChatMessage, kClientEnteredChannel, kChannelList, kChannelJoinResult}));

    // frames[4] is the ClientList: a count, then entries skipped field by field in the order they
    // are written, keeping only the nickname and the two extra strings.
    PacketReader list = frames[4].reader();
    ASSERT_EQ(list.readU32(), 3u);
    std::vector<std::string> nicknames;
    for (int i = 0; i < 3; ++i) {
        list.readU32();
        list.readU16();
        list.readU16();
        nicknames.push_back(list.readString());
        list.readU8();
        list.readU8();
        list.readU32();
        const std::string e1 = list.readString();
        const std::string e2 = list.readString();
        if (nicknames.back() == "me") {
            EXPECT_EQ(e1, "extra-one");
            EXPECT_EQ(e2, "");
        }
        list.readU8();
        list.readString();
        list.readBool();
        list.readString();
    }
    // The idle connection is listed too, first and with an empty nickname.
    EXPECT_EQ(nicknames, (std::vector<std::string>{"", "first", "me"}));

    // frames[5] is the welcome chat: a zero, the u16 1, the sender name and a text naming the
    // virtual server, with nothing after it.
    PacketReader welcome = frames[5].reader();
    EXPECT_EQ(welcome.readU32(), 0u);
    EXPECT_EQ(welcome.readU16(), 1);
    EXPECT_EQ(welcome.readString(), "Server");
    EXPECT_EQ(welcome.readString(), "Welcome to Burst!");
    EXPECT_FALSE(welcome.hasMore());

    // The join result is a zero status followed by channel 1.
    PacketReader joinResult = frames.back().reader();
    EXPECT_EQ(joinResult.readU16(), 0);
    EXPECT_EQ(joinResult.readU16(), 1);

    // The others learn about the newcomer; the idle client, not logged in, hears nothing.
    std::string nickname;
    // Loops because first may receive ClientJoined for other nicknames before the one for me; a
    // missing frame fails the wait.
    while (nickname != "me") {
        auto joined = first.waitFor(kClientJoined);
        ASSERT_TRUE(joined);
        PacketReader r = joined->reader();
        r.readU32();
        r.readU16();
        r.readU16();
        nickname = r.readString();
    }
    EXPECT_TRUE(idle.framesBeforeHelloReply().empty());
}

TEST(Handshake, SettingsDecideWelcomeAndEntryChannel) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    auto vs = ts.server().findVirtualServer(1);
    ChannelInfo side;
    side.name = "Side";
    // A channel added only in memory becomes the entry channel through the saved settings.
    const uint16_t sideId = vs->addChannelInMemory(side).id;
    DB::ServerSettings settings;
    settings.welcome_message = "Hi there";
    settings.entry_channel_id = sideId;
    ts.server().database()->SaveServerSettings(settings);

    TestClient a;
    ASSERT_TRUE(a.login(ts.port(), "a"));
    PacketReader join = a.burst.back().reader();
    join.readU16();
    // The second u16 of the join result is the channel joined, here the settings' entry channel.
    EXPECT_EQ(join.readU16(), sideId);

    vs->removeChannelInMemory(sideId);  // the entry channel disappears
    TestClient b;
    ASSERT_TRUE(b.login(ts.port(), "b"));
    PacketReader join1 = b.burst.back().reader();
    join1.readU16();
    // With the entry channel gone, login still succeeds and falls back to channel 1.
    EXPECT_EQ(join1.readU16(), 1);
    bool sawWelcome = false;
    // Every ChatMessage in the burst must carry the saved welcome text, not the default one.
    for (const Frame& f : b.burst) {
        if (f.type != kChatMessage) continue;
        EXPECT_EQ(readChat(f).text, "Hi there");
        sawWelcome = true;
    }
    EXPECT_TRUE(sawWelcome);
}
