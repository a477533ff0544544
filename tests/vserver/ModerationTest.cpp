// Kick, ban, move and mute over the wire, with the role each needs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "support/LoggedInServer.h"
#include "support/Wire.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Three clients log in in a fixed order. The admin then promotes "mod" to role 2, and SetUp waits
// until the server shows that role, because kSetRole is handled asynchronously and tests would
// otherwise race it.
class Moderation : public LoggedInServer {
protected:
    // "admin" (role 3), "mod" (role 2) and "member" (role 1), plus `victim`.
    void SetUp() override {
        LoggedInServer::SetUp();
        client("admin", "key");
        client("mod");
        client("member");
        clients.front()->send(PacketWriter(kSetRole).writeU32(ids["mod"]).writeU8(2));
        ASSERT_TRUE(eventually([&] { return vs->findClient(ids["mod"])->info().role == 2; }));
    }
    TestClient& as(const std::string& who) {
        // as() relies on clients being in creation order: admin, mod, member. Clients a test adds
        // later sit after index 2 and are reached through the reference client() returns.
        static const std::map<std::string, size_t> index = {{"admin", 0}, {"mod", 1}, {"member", 2}};
        return *clients[index.at(who)];
    }
};

// The clock is atomic because the server reads it through the lambda installed by setClockForTest
// while the test thread advances it.
std::atomic<int64_t> fakeNow{5'000'000};

}  // namespace

// A member's kick is ignored and the victim stays connected. A moderator's kick closes the victim,
// logs the "Kicked: " reason, sends kClientLeft with the victim's id to the others, and removes
// the client from the server.
TEST_F(Moderation, KickNeedsKickUsersAndRemovesTheTarget) {
    TestClient& victim = client("victim");
    as("member").send(PacketWriter(kKick).writeU32(ids["victim"]).writeString("no"));
    // A false result here only shows that nothing closed within 150 ms. It does not prove the
    // request was dropped.
    EXPECT_FALSE(victim.waitClosed(150ms));
    as("mod").send(PacketWriter(kKick).writeU32(ids["victim"]).writeString("spam"));
    EXPECT_TRUE(victim.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Disconnecting client {}: Kicked: spam", ids["victim"])));
    auto left = as("member").waitFor(kClientLeft);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->reader().readU32(), ids["victim"]);
    EXPECT_FALSE(vs->findClient(ids["victim"]));
    // Kicking oneself works like kicking anyone.
    as("mod").send(PacketWriter(kKick).writeU32(ids["mod"]).writeString("bye"));
    EXPECT_TRUE(as("mod").waitClosed());
}

TEST_F(Moderation, BanNeedsBanUsersAndKeepsTheAddressOut) {
    vs->setClockForTest([] { return fakeNow.load(); });
    TestClient& victim = client("victim");
    // The moderator lacks the ban right, so no ban is stored and the victim stays.
    as("mod").send(PacketWriter(kBan).writeU32(ids["victim"]).writeString("no").writeU32(3600));
    EXPECT_FALSE(victim.waitClosed(150ms));
    EXPECT_TRUE(vs->bans().empty());

    as("admin").send(PacketWriter(kBan).writeU32(ids["victim"]).writeString("flood").writeU32(3600));
    EXPECT_TRUE(victim.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Disconnecting client {}: Banned: flood", ids["victim"])));
    ASSERT_EQ(vs->bans().size(), 1u);
    const Ban ban = vs->bans()[0];
    EXPECT_EQ(ban.ip, "127.0.0.1");
    EXPECT_EQ(ban.nickname, "victim");
    EXPECT_EQ(ban.bannedBy, ids["admin"]);
    // Worked value: 5,000,000 + 3600 = 5,003,600, which is the clock at ban time plus the
    // requested duration.
    EXPECT_EQ(ban.expiresAt, fakeNow + 3600);

    TestClient again;
    ASSERT_TRUE(again.connect(ts->port()));
    // A new connection from the banned address is closed before any hello succeeds.
    EXPECT_TRUE(again.waitClosed());
    fakeNow += 3600;  // the expiry second: in again
    TestClient later;
    ASSERT_TRUE(later.connect(ts->port()));
    EXPECT_TRUE(later.hello());

    // A permanent ban on the same address replaces the timed one.
    TestClient& second = client("second");
    // A duration of 0 yields expiresAt 0, which is the permanent form. Because the address
    // matches, the list still holds one entry.
    as("admin").send(PacketWriter(kBan).writeU32(ids["second"]).writeString("forever").writeU32(0));
    EXPECT_TRUE(second.waitClosed());
    ASSERT_EQ(vs->bans().size(), 1u);
    EXPECT_EQ(vs->bans()[0].expiresAt, 0);
}

TEST_F(Moderation, MoveNeedsMoveUsersAndFollowsTheTargetsJoinRules) {
    ChannelInfo open, locked;
    open.name = "open";
    locked.name = "locked";
    locked.password = "pw";
    locked.hasPassword = true;
    const uint16_t openId = addChannel(open), lockedId = addChannel(locked);
    TestClient& victim = client("victim");
    as("member").send(PacketWriter(kMoveClient).writeU32(ids["victim"]).writeU16(openId));
    auto refused = as("member").waitFor(kError);
    ASSERT_TRUE(refused);
    PacketReader e = refused->reader();
    // This skips the u16 error code that precedes the text.
    e.readU16();
    EXPECT_EQ(e.readString(), "No permission to move users");

    // kMoveClient carries no password, so a move into the locked channel is refused without any
    // frame to the victim. Only the open-channel move produces a join result.
    as("mod").send(PacketWriter(kMoveClient).writeU32(ids["victim"]).writeU16(lockedId));
    as("mod").send(PacketWriter(kMoveClient).writeU32(ids["victim"]).writeU16(openId));
    EXPECT_EQ(joinResult(victim), jr(0, openId));  // the locked move sent nothing
    EXPECT_EQ(vs->findClient(ids["victim"])->info().channelId, openId);
}

// A server mute sets bit 0x10 on top of the client's own bits, so 0x03 becomes 0x13. A moderator
// lacks MANAGE_USERS and is ignored. Value 0 clears only 0x10, while the client's own kVoiceFlags
// 0 clears every bit, including the server mute.
TEST_F(Moderation, MuteNeedsManageUsersAndTheClientMayClearIt) {
    TestClient& victim = client("victim");
    vs->findClient(ids["victim"])->updateInfo([](ClientInfo& i) { i.voiceFlags = 0x03; });
    as("mod").send(PacketWriter(kServerMute).writeU32(ids["victim"]).writeU8(1));
    // Any nonzero value counts as a mute: 7 still yields 0x13, not a value built from 7.
    as("admin").send(PacketWriter(kServerMute).writeU32(ids["victim"]).writeU8(7));
    auto updated = victim.waitFor(kClientUpdated);
    ASSERT_TRUE(updated);
    PacketReader r = updated->reader();
    const ClientInfo info = readClientInfo(r);
    EXPECT_EQ(info.clientId, ids["victim"]);
    EXPECT_EQ(info.voiceFlags, 0x13);  // the client's own bits untouched
    EXPECT_TRUE(ts->logs().waitFor(
        fmt::format("Client {} (admin) server-muted client {} (victim)", ids["admin"], ids["victim"])));

    as("admin").send(PacketWriter(kServerMute).writeU32(ids["victim"]).writeU8(0));
    ASSERT_TRUE(eventually([&] { return vs->findClient(ids["victim"])->info().voiceFlags == 0x03; }));
    EXPECT_TRUE(ts->logs().waitFor("server-unmuted"));
    as("admin").send(PacketWriter(kServerMute).writeU32(ids["victim"]).writeU8(1));
    ASSERT_TRUE(eventually([&] { return vs->findClient(ids["victim"])->info().voiceFlags == 0x13; }));
    victim.send(PacketWriter(kVoiceFlags).writeU8(0));
    ASSERT_TRUE(eventually([&] { return vs->findClient(ids["victim"])->info().voiceFlags == 0; }));
    // A four-byte payload underflows.
    as("admin").send(PacketWriter(kServerMute).writeU32(ids["victim"]));
    EXPECT_TRUE(ts->logs().waitFor("packet processing error: PacketReader: buffer underflow"));
}
