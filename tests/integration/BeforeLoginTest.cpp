// Connections that have not logged in: listed to the others, but told nothing and holding no
// slot. Over real sockets against a password-protected server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "support/Wire.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

nlohmann::json protectedServer(const TempDir& dir, int slots) {
    auto config = TestServer::baseConfig(dir);
    config["virtualServers"] = {{{"id", 1}, {"name", "VS"}, {"serverPassword", "pw"}, {"maxSlots", slots}}};
    return config;
}

}  // namespace

TEST(BeforeLogin, AConnectionHearsNothingUntilItLogsIn) {
    TempDir dir;
    TestServer ts(protectedServer(dir, 8));
    ASSERT_TRUE(ts.start());
    TestClient outsider;
    ASSERT_TRUE(outsider.connect(ts.port()) && outsider.hello());
    EXPECT_EQ(outsider.auth("outsider", "wrong")->status, 1);  // an answer to its own request
    const auto vs = ts.server().findVirtualServer(1);
    ASSERT_TRUE(eventually([&] { return vs->clientCount() == 1; }));
    const uint32_t outsiderId = vs->listClients().front()->clientId();

    // Others log in, join, chat, change status and profile, and write to the outsider directly.
    TestClient a, b;
    ASSERT_NE(a.login(ts.port(), "a", "pw"), 0u);
    ASSERT_NE(b.login(ts.port(), "b", "pw"), 0u);
    ChannelInfo side;
    side.name = "Side";
    const uint16_t sideId = vs->addChannelInMemory(side).id;
    a.send(PacketWriter(kChannelJoin).writeU16(sideId).writeString(""));
    a.send(PacketWriter(kChatSend).writeString("hello"));
    a.send(PacketWriter(kClientStatus).writeU8(2));
    a.send(PacketWriter(kVoiceFlags).writeU8(1));
    a.send(PacketWriter(kClientProfileText).writeString("about me"));
    a.send(PacketWriter(kDirectMessageSend).writeU32(outsiderId).writeString("psst"));
    a.framesBeforeSync();
    const auto seen = b.framesBeforeSync();
    for (const uint16_t type :
         {kClientEnteredChannel, kChannelList, kChannelMessageCount, kClientStatus, kVoiceFlags, kClientProfileText}) {
        EXPECT_GE(countOf(seen, type), 1u) << type;
    }
    // The outsider is still listed to the others ...
    const auto list =
        std::find_if(b.burst.begin(), b.burst.end(), [](const Frame& f) { return f.type == kClientList; });
    ASSERT_NE(list, b.burst.end());
    PacketReader r = list->reader();
    EXPECT_EQ(r.readU32(), 3u);
    EXPECT_EQ(readClientInfo(r).clientId, outsiderId);
    // ... yet got none of it, nor a direct message.
    EXPECT_TRUE(outsider.framesBeforeHelloReply().empty());

    // Logged in, it gets the usual burst and from then on what everyone gets.
    const auto reply = outsider.auth("outsider", "pw");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0);
    std::vector<uint16_t> types;
    while (auto f = outsider.readFrame()) {
        types.push_back(f->type);
        if (f->type == kChannelJoinResult) break;
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{kRegistrationStatus, kServerSettings, kChannelList, kClientList,
                                            kChatMessage, kClientEnteredChannel, kChannelList, kChannelJoinResult}));
    a.send(PacketWriter(kClientStatus).writeU8(3));
    EXPECT_TRUE(outsider.waitFor(kClientStatus));
}

TEST(BeforeLogin, SlotsAreTakenAtLoginNotAtConnect) {
    TempDir dir;
    TestServer ts(protectedServer(dir, 2));
    ASSERT_TRUE(ts.start());
    // Three connections waiting on a server of two slots: all admitted, none holding a slot.
    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(waiting.back()->connect(ts.port()) && waiting.back()->hello()) << i;
    }
    TestClient a, b;
    ASSERT_NE(a.login(ts.port(), "a", "pw"), 0u);
    ASSERT_NE(b.login(ts.port(), "b", "pw"), 0u);

    // The two slots are taken: a third login is answered and closed.
    TestClient& late = *waiting[0];
    ASSERT_TRUE(late.send(PacketWriter(kAuth).writeString("late").writeString("pw").writeString("")));
    auto refused = late.readFrame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, kError);
    EXPECT_EQ(errorTextsOf({*refused}), std::vector<std::string>{"Server is full"});
    EXPECT_TRUE(late.waitClosed());

    // One leaves: its slot goes to the next login.
    a.close();
    const auto vs = ts.server().findVirtualServer(1);
    ASSERT_TRUE(eventually([&] { return vs->clientCount() == 3; }));
    EXPECT_EQ(waiting[1]->auth("next", "pw")->status, 0);
}
