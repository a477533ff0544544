// Guessing secrets over real sockets: every door (server password, privilege key, account login,
// channel password, bot token, panel login) spends one failure budget per remote address, and
// past it even the right secret is refused unchecked until the minute frees. Loopback is no
// exception. Time is the server's injected clock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "botapi/BotAPI.h"
#include "support/LoggedInServer.h"
#include "support/Wire.h"
#include "web/PanelSupport.h"
#include "web/WebPanel.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
std::atomic<int64_t> guessNow{kSecond};
int64_t guessClock() { return guessNow.load(); }

class SecretGuessing : public ::testing::Test {
protected:
    void SetUp() override {
        auto config = TestServer::baseConfig(dir);
        config["server"]["webPanel"]["enabled"] = true;
        config["virtualServers"] = {{{"id", 1}, {"name", "VS"}, {"serverPassword", "pw"}, {"serverKey", "key"}}};
        // The clock is frozen unless a test moves it.
        ts = std::make_unique<TestServer>(config, ServerOptions{.clock = guessClock});
        ASSERT_TRUE(ts->start());
        vs = ts->server().findVirtualServer(1);
        const auto keys = ts->server().database()->GetPrivilegeKeysByType("serveradmin", true);
        ASSERT_FALSE(keys.empty());
        adminKey = keys.front().token;
        botToken = vs->createBotToken("Robo", "", 0).token;
    }

    uint16_t serverPasswordStatus(const std::string& password, const char* from = nullptr) {
        TestClient c;
        if (!c.connect(ts->port(), from) || !c.hello()) return 0xFFFF;
        const auto reply = c.auth("nick" + std::to_string(++logins), password);
        return reply ? reply->status : 0xFFFF;
    }

    uint16_t botAuthStatus(const std::string& token) {
        TestClient bot;
        if (!bot.connect(ts->server().botApi()->port())) return 0xFFFF;
        bot.send(PacketWriter(kBotAuth).writeString(token));
        auto f = bot.waitFor(kBotAuthResult);
        return f ? f->reader().readU16() : 0xFFFF;
    }

    HttpReply panelLogin(const std::string& password) {
        return httpExchange(ts->server().webPanel()->port(),
                            request("POST", "/api/login", "password=" + formEncode(password)));
    }

    TempDir dir;
    std::unique_ptr<TestServer> ts;
    std::shared_ptr<VirtualServer> vs;
    std::string adminKey;
    std::string botToken;
    int logins = 0;
};

const std::pair<bool, std::string> kRefusedKey{false, "Invalid or already-used key."};

}  // namespace

TEST_F(SecretGuessing, TheValidAdminKeyIsRefusedAfterTenWrongOnes) {
    TestClient guesser;
    const uint32_t id = guesser.login(ts->port(), "guesser", "pw");
    ASSERT_NE(id, 0u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(redeem(guesser, fmt::format("AAAAA-AAAAA-AAAAA-AAAAA-AAAA{}", i)), kRefusedKey);
    EXPECT_EQ(redeem(guesser, adminKey), kRefusedKey);  // right, and not even looked at
    EXPECT_EQ(vs->findClient(id)->info().role, ROLE_MEMBER);
    EXPECT_TRUE(ts->logs().waitFor("[AUTH] 10 failed attempts from 127.0.0.1 within a minute"));
    EXPECT_EQ(ts->logs().count("used privilege key: rejected"), 10u);  // the unchecked one is not logged

    // Every other door of the address is shut as well, each with its usual refusal.
    EXPECT_EQ(serverPasswordStatus("pw"), 1);
    EXPECT_EQ(botAuthStatus(botToken), 30);
    const HttpReply panel = panelLogin(ts->server().database()->GetSetting("web_panel_password", ""));
    EXPECT_EQ(panel.body, R"({"error":"Invalid password","ok":false})");
    EXPECT_EQ(panel.header("Set-Cookie"), "");
    // Another address is not.
    EXPECT_EQ(serverPasswordStatus("pw", "127.0.0.2"), 0);

    // Once the failures have left the minute, the right key works again.
    guessNow += 60 * kSecond;
    EXPECT_EQ(redeem(guesser, adminKey), std::make_pair(true, std::string("Privilege key accepted. Role updated.")));
    EXPECT_EQ(vs->findClient(id)->info().role, ROLE_OWNER);
    EXPECT_EQ(ts->logs().count("failed attempts from 127.0.0.1"), 1u);
}

TEST_F(SecretGuessing, EveryDoorSpendsTheSameBudget) {
    ChannelInfo locked;
    locked.name = "Locked";
    locked.password = "secret";
    locked.hasPassword = true;
    const uint16_t lockedId = vs->addChannelInMemory(locked).id;
    TestClient member;
    ASSERT_NE(member.login(ts->port(), "member", "pw"), 0u);
    const auto joinStatus = [&](const std::string& password) {
        member.send(PacketWriter(kChannelJoin).writeU16(lockedId).writeString(password));
        auto f = member.waitFor(kChannelJoinResult);
        return f ? f->reader().readU16() : 0xFFFF;
    };
    const auto accountStatus = [&] {
        member.send(PacketWriter(kAccountLogin).writeString("nobody").writeString("guess"));
        auto f = member.waitFor(kAccountLoginResult);
        return f ? f->reader().readU16() : 0xFFFF;
    };

    // Two failures at each of five doors: ten.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(serverPasswordStatus("wrong"), 1);
        EXPECT_EQ(joinStatus("wrong"), 4);
        EXPECT_EQ(accountStatus(), 21);
        EXPECT_EQ(botAuthStatus("not-a-token"), 30);
        EXPECT_EQ(panelLogin("wrong").body, R"({"error":"Invalid password","ok":false})");
    }
    EXPECT_EQ(ts->logs().count("[WebPanel] Login failed from 127.0.0.1"), 2u);
    EXPECT_EQ(ts->logs().count("rejected: wrong server password"), 2u);

    // The sixth door, and the right secrets everywhere, are refused unchecked.
    EXPECT_EQ(redeem(member, adminKey), kRefusedKey);
    EXPECT_EQ(joinStatus("secret"), 4);
    EXPECT_EQ(accountStatus(), 22);  // refused before the name is looked up
    EXPECT_EQ(serverPasswordStatus("pw"), 1);
    EXPECT_EQ(ts->logs().count("rejected: wrong server password"), 2u);
    EXPECT_EQ(ts->logs().count("[WebPanel] Login failed"), 2u);
    EXPECT_EQ(ts->logs().count("failed attempts from 127.0.0.1"), 1u);

    // A channel without a password holds no secret: joining it still works.
    ChannelInfo open;
    open.name = "Open";
    member.send(PacketWriter(kChannelJoin).writeU16(vs->addChannelInMemory(open).id).writeString(""));
    auto joined = member.waitFor(kChannelJoinResult);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->reader().readU16(), 0);
}
