// The virtual-server model over the wire: joins, removal, bans, roles, flags and settings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/IDatabase.h"
#include "db/SqliteDatabase.h"
#include "server/ClientSession.h"
#include "support/LoggedInServer.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "support/Wire.h"
#include "vserver/Permissions.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

using VsFixture = LoggedInServer;

}  // namespace

// The table checks each role's name and grants. Role 7 is outside the named roles and reads as
// "member" with member grants. The owner is also granted a bit outside the listed constants, while
// the admin is not.
TEST(Permissions, MatrixOverRoles) {
    const uint32_t bits[] = {JOIN_CHANNELS,   SEND_MESSAGES,   MOVE_USERS,    KICK_USERS,  BAN_USERS,
                             CREATE_CHANNELS, DELETE_CHANNELS, EDIT_CHANNELS, MANAGE_USERS};
    struct Row {
        uint8_t role;
        const char* name;
        std::vector<bool> grants;  // in the order of `bits`
    };
    const Row rows[] = {
        {0, "guest", {1, 1, 0, 0, 0, 0, 0, 0, 0}},     {1, "member", {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {2, "moderator", {1, 1, 1, 1, 0, 0, 0, 1, 0}}, {3, "admin", {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {4, "owner", {1, 1, 1, 1, 1, 1, 1, 1, 1}},     {7, "member", {1, 1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.role));
        EXPECT_EQ(roleName(row.role), row.name);
        // Streaming the bit into the failure message shows which permission differed.
        for (size_t i = 0; i < std::size(bits); ++i) EXPECT_EQ(roleGrants(row.role, bits[i]), row.grants[i]) << bits[i];
    }
    EXPECT_TRUE(roleGrants(ROLE_OWNER, 0x80000000));
    EXPECT_FALSE(roleGrants(ROLE_ADMIN, 0x80000000));
}

// The spacer, the full channel, unknown id 999, and the locked channel with an empty or wrong
// password each answer status 4. Every answer echoes the requested channel, refused or not. A
// password sent to channel 1 is ignored.
TEST_F(VsFixture, JoinRefusalsAnswerStatusFour) {
    ChannelInfo spacer;
    spacer.name = "----";
    spacer.channelType = 3;
    ChannelInfo full;
    full.name = "Full";
    full.maxUsers = 1;
    ChannelInfo locked;
    locked.name = "Locked";
    locked.password = "secret";
    locked.hasPassword = true;
    const uint16_t spacerId = addChannel(spacer), fullId = addChannel(full), lockedId = addChannel(locked);
    TestClient& occupant = client("occupant");
    // The occupant fills Full, whose limit is 1, so the joiner's attempt is refused.
    occupant.send(PacketWriter(kChannelJoin).writeU16(fullId).writeString(""));
    ASSERT_EQ(joinResult(occupant), jr(0, uint16_t(fullId)));

    TestClient& c = client("joiner");
    struct Case {
        const char* name;
        uint16_t channel;
        const char* password;
        uint16_t status;
    };
    const Case cases[] = {{"spacer", spacerId, "", 4},
                          {"full", fullId, "", 4},
                          {"unknown", 999, "", 4},
                          {"empty password", lockedId, "", 4},
                          {"wrong password", lockedId, "x", 4},
                          {"right password", lockedId, "secret", 0},
                          {"password not needed", 1, "whatever", 0}};
    // The cases run in order on one client, so after the right password it sits in Locked before
    // the last case moves it to channel 1.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.send(PacketWriter(kChannelJoin).writeU16(k.channel).writeString(k.password));
        EXPECT_EQ(joinResult(c), jr(k.status, k.channel));
    }
}

// Joining the channel one is in changes nothing: answered, and nobody else hears of it.
TEST_F(VsFixture, RejoiningTheSameChannelSendsNothingToOthers) {
    TestClient& watcher = client("watcher");
    TestClient& mover = client("mover");
    // Both clients start in channel 1. Draining first makes any frame caused by the rejoin
    // visible.
    watcher.framesBeforeSync();
    mover.send(PacketWriter(kChannelJoin).writeU16(1).writeString(""));
    EXPECT_EQ(joinResult(mover), jr(0, 1));
    EXPECT_TRUE(watcher.framesBeforeSync().empty());
    EXPECT_TRUE(mover.framesBeforeSync().empty());
    // Members are listed in join order, and the rejoin did not move mover to the end.
    EXPECT_EQ(vs->channels().members(1), (std::vector<uint32_t>{ids["watcher"], ids["mover"]}));
}

// When leaver closes, the watcher receives exactly three frames in order: kClientLeftChannel with
// the id and channel, then kChannelList, then kClientLeft.
TEST_F(VsFixture, RemovalBroadcastsInOrder) {
    ChannelInfo three;
    three.name = "Three";
    const uint16_t threeId = addChannel(three);
    TestClient& watcher = client("watcher");
    TestClient& leaver = client("leaver");
    leaver.send(PacketWriter(kChannelJoin).writeU16(threeId).writeString(""));
    ASSERT_EQ(joinResult(leaver).first, 0);
    watcher.framesBeforeSync();
    leaver.close();
    std::vector<Frame> frames;
    // Reading stops at kClientLeft, and the empty framesBeforeSync that follows shows nothing else
    // came after it.
    while (auto f = watcher.readFrame()) {
        frames.push_back(*f);
        if (f->type == kClientLeft) break;
    }
    EXPECT_TRUE(watcher.framesBeforeSync().empty());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, kClientLeftChannel);
    PacketReader left = frames[0].reader();
    EXPECT_EQ(left.readU32(), ids["leaver"]);
    EXPECT_EQ(left.readU16(), threeId);
    EXPECT_EQ(frames[1].type, kChannelList);
    EXPECT_EQ(frames[2].type, kClientLeft);
    EXPECT_EQ(frames[2].reader().readU32(), ids["leaver"]);
    EXPECT_TRUE(vs->channels().members(threeId).empty());
}

// kChannelLeave from channel 1 produces no join result. From any other channel it answers with a
// join to channel 1 and status 0.
TEST_F(VsFixture, ChannelLeaveReturnsToLobbyOnlyFromElsewhere) {
    ChannelInfo side;
    side.name = "Side";
    const uint16_t sideId = addChannel(side);
    TestClient& c = client("c");
    c.send(PacketWriter(kChannelLeave));  // already in channel 1: nothing happens
    EXPECT_EQ(countOf(c.framesBeforeSync(), kChannelJoinResult), 0u);
    c.send(PacketWriter(kChannelJoin).writeU16(sideId).writeString(""));
    ASSERT_EQ(joinResult(c).first, 0);
    c.send(PacketWriter(kChannelLeave));
    EXPECT_EQ(joinResult(c), jr(0, 1));
}

TEST_F(VsFixture, RacingJoinsNeverExceedTheMemberLimit) {
    ChannelInfo small;
    small.name = "Small";
    small.maxUsers = 3;
    const uint16_t smallId = addChannel(small);
    for (int i = 0; i < 12; ++i) client("racer" + std::to_string(i));
    // The frame is built once and sent by all 12 threads at the same moment, so the joins race for
    // the three places.
    const auto frame = PacketWriter(kChannelJoin).writeU16(smallId).writeString("").build();
    std::vector<std::thread> threads;
    for (auto& c : clients) threads.emplace_back([&c, &frame] { c->sendRaw(frame); });
    for (auto& t : threads) t.join();
    int joined = 0;
    for (auto& c : clients) {
        // Refused racers also get a result echoing smallId, which is why every result is asserted
        // to name that channel.
        const auto [status, channel] = joinResult(*c);
        ASSERT_EQ(channel, smallId);
        joined += status == 0 ? 1 : 0;
    }
    EXPECT_EQ(joined, 3);
    EXPECT_EQ(vs->channels().memberCount(smallId), 3u);
}

TEST_F(VsFixture, BansRefuseByAddressUntilTheyExpire) {
    // A static local is used because a lambda with no capture can still read it, and
    // setClockForTest receives such a lambda.
    static std::atomic<int64_t> now{1'000'000};
    vs->setClockForTest([] { return now.load(); });
    struct Case {
        const char* name;
        int64_t expiresAt;
        int64_t clock;
        bool refused;
    };
    // A ban holds while the clock is before expiresAt: 1,000,099 is refused and 1,000,100 gets in.
    // With expiresAt 0 the ban never lapses, even at 9,000,000,000.
    const Case cases[] = {{"in force", 1'000'100, 1'000'099, true},
                          {"at the expiry second", 1'000'100, 1'000'100, false},
                          {"permanent", 0, 9'000'000'000, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        vs->addBan({"127.0.0.1", "x", "reason", 0, k.expiresAt});
        now = k.clock;
        TestClient c;
        ASSERT_TRUE(c.connect(ts->port()));
        if (k.refused) {
            EXPECT_TRUE(c.waitClosed());
        } else {
            EXPECT_TRUE(c.hello());
        }
    }
    // Each ban replaced the one before for the same address.
    ASSERT_EQ(vs->bans().size(), 1u);
    EXPECT_EQ(vs->bans()[0].expiresAt, 0);
    EXPECT_TRUE(ts->logs().waitFor("You are banned from this server"));
}

// The moderator's promotion of target and its request for unknown id 12345 are both ignored. The
// loop skips kClientUpdated frames about other clients, so the first one about target must already
// show role 7, both broadcast and stored.
TEST_F(VsFixture, SetRoleNeedsManageUsersPersistsAndBroadcasts) {
    ts->server().database()->SaveUser({0, "target", "target-id", 0, 1});
    TestClient& admin = client("admin", "key");
    TestClient& moderator = client("moderator", "key");
    TestClient& target = client("target", "", "target-id");
    // Make "moderator" a moderator, then let it try (and fail) to promote the target.
    admin.send(PacketWriter(kSetRole).writeU32(ids["moderator"]).writeU8(ROLE_MODERATOR));
    ASSERT_TRUE(eventually([&] { return vs->findClient(ids["moderator"])->info().role == ROLE_MODERATOR; }));
    moderator.send(PacketWriter(kSetRole).writeU32(ids["target"]).writeU8(ROLE_OWNER));
    moderator.send(PacketWriter(kSetRole).writeU32(12345).writeU8(ROLE_OWNER));  // unknown target
    admin.send(PacketWriter(kSetRole).writeU32(ids["target"]).writeU8(7));
    std::optional<ClientInfo> seen;
    while (auto f = target.waitFor(kClientUpdated)) {
        PacketReader r = f->reader();
        ClientInfo info = readClientInfo(r);
        if (info.clientId == ids["target"]) {
            seen = info;
            break;
        }
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->role, 7);  // the moderator's attempt changed nothing before it
    EXPECT_EQ(ts->server().database()->GetUserByIdentifier("target-id")->role, 7);
    // Role 7 carries member grants, so it does not include MOVE_USERS.
    EXPECT_FALSE(vs->hasPermission(ids["target"], MOVE_USERS));  // 7 acts as member
    // A 4-byte payload underflows and changes nothing.
    admin.send(PacketWriter(kSetRole).writeU32(ids["target"]));
    EXPECT_TRUE(ts->logs().waitFor("packet processing error: PacketReader: buffer underflow"));
    // The truncated request left the role at 7.
    EXPECT_EQ(vs->findClient(ids["target"])->info().role, 7);
}

TEST_F(VsFixture, VoiceFlagsAndStatusReachTheOthers) {
    TestClient& a = client("a");
    TestClient& b = client("b");
    // The server-side bit is set directly. The client's own kVoiceFlags 0 that follows clears it,
    // and the other client receives the id and the new flags.
    vs->findClient(ids["a"])->updateInfo([](ClientInfo& i) { i.voiceFlags = 0x10; });  // muted by a moderator
    a.send(PacketWriter(kVoiceFlags).writeU8(0));
    auto flags = b.waitFor(kVoiceFlags);
    ASSERT_TRUE(flags);
    PacketReader r = flags->reader();
    EXPECT_EQ(r.readU32(), ids["a"]);
    EXPECT_EQ(r.readU8(), 0);
    EXPECT_EQ(vs->findClient(ids["a"])->info().voiceFlags, 0);
    a.send(PacketWriter(kClientStatus).writeU8(3));
    auto status = b.waitFor(kClientStatus);
    ASSERT_TRUE(status);
    PacketReader s = status->reader();
    EXPECT_EQ(s.readU32(), ids["a"]);
    EXPECT_EQ(s.readU8(), 3);
    // Only b is told of the change, and the sender gets no echo of it.
    EXPECT_EQ(countOf(a.framesBeforeSync(), kVoiceFlags), 0u);  // not echoed to the sender
}

// A member is refused with code 4. An admin update is broadcast with the colour exactly as sent,
// but only the low 24 bits are stored: 0xFF123456 becomes 0x123456.
TEST_F(VsFixture, SettingsUpdateNeedsAdminAndStoresTheLowColourBits) {
    TestClient& member = client("member");
    TestClient& admin = client("admin", "key");
    PacketWriter update(kServerSettingsUpdate);
    update.writeString("Name")
        .writeString("Desc")
        .writeString("icon")
        .writeString("banner")
        .writeU32(0xFF123456)
        .writeU16(5)
        .writeString("")
        .writeU16(1);  // no badge field
    member.send(update);
    auto refused = member.waitFor(kError);
    ASSERT_TRUE(refused);
    PacketReader e = refused->reader();
    EXPECT_EQ(e.readU16(), 4);
    EXPECT_EQ(e.readString(), "Server settings require Admin role");

    admin.send(update);
    auto broadcast = member.waitFor(kServerSettings);
    ASSERT_TRUE(broadcast);
    PacketReader r = broadcast->reader();
    EXPECT_EQ(r.readString(), "Name");
    r.readString();
    r.readString();
    r.readString();
    EXPECT_EQ(r.readU32(), 0xFF123456u);  // broadcast as sent
    EXPECT_EQ(r.readU16(), 5);
    // The broadcast carries one more string after the last u16. It reads empty here because the
    // update sent none.
    r.readString();
    r.readU16();
    EXPECT_EQ(r.readString(), "");
    const auto stored = vs->getServerSettings();
    EXPECT_EQ(stored.accent_color, 0x123456u);
    EXPECT_EQ(stored.name, "Name");
    EXPECT_TRUE(ts->logs().waitFor(
        "updated server settings: name='Name', notifyChannelId=5, entryChannelId=1, hasWelcome=0, hasBadgeConfig=0"));
}

TEST_F(VsFixture, UnknownAndServerOnlyCodesKeepTheConnection) {
    TestClient& c = client("c");
    // Unknown and server-only codes are ignored without closing the connection, as the join that
    // follows still succeeds.
    for (uint16_t type : {0x0000, 0x0002, 0x00F2, 0x00D0, 0xFFFF}) c.send(PacketWriter(type).writeU32(1));
    c.send(PacketWriter(kPong));  // Pong without a ping changes nothing
    c.send(PacketWriter(kChannelJoin).writeU16(1).writeString(""));
    EXPECT_EQ(joinResult(c), jr(0, 1));
    // pingMs stays 0, so the unsolicited Pong was not taken as a measurement.
    EXPECT_EQ(vs->findClient(ids["c"])->info().pingMs, 0u);
}

// loadChannels replaces the tree with all 9 stored rows, sorted by ascending sortOrder. Room0,
// with 20, comes last. Stored max_users 70000 becomes 70000 - 65536 = 4464 in memory, and the next
// create takes id 10, one past the highest stored id.
TEST(VirtualServerLoad, StoredChannelsReplaceTheTreeAndSetTheNextId) {
    TempDir dir;
    auto db = std::make_shared<DB::SqliteDatabase>(dir.file("vs.db"));
    db->Open();
    // Lobby is row 1; eight more rows end at id 9, stored in reverse sort order.
    for (int i = 0; i < 8; ++i) {
        DB::Channel c;
        c.name = "Room" + std::to_string(i);
        c.sort_order = 20 - i;
        c.max_users = 70000;  // kept to 16 bits in memory
        // SaveChannel returns the new row id, and the Lobby already holds 1, so room i gets i + 2.
        ASSERT_EQ(db->SaveChannel(c), i + 2);
    }
    LogCapture logs;
    VirtualServer vs(VirtualServerConfig{}, db);
    vs.loadChannels();
    EXPECT_TRUE(logs.waitFor("[VServer 1] Loaded 9 channels from DB"));
    const auto list = vs.channels().list();
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list.front().name, "Lobby");
    EXPECT_EQ(list.back().name, "Room0");
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].sortOrder, list[i].sortOrder);
    EXPECT_EQ(vs.channels().find(2)->maxUsers, static_cast<uint16_t>(70000));
    ChannelInfo next;
    next.name = "Next";
    EXPECT_EQ(vs.createChannel(next, 0), 10);
}
