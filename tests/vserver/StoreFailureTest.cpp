// A write the database refuses (here a trigger that raises, as a full disk would) leaves
// memory as it was, is answered with the failure, and is announced to no one.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/LoggedInServer.h"
#include "support/Wire.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// This builds a create or update body with only the name varying. An update carries the channel id
// before the shared fields, and a create does not.
PacketWriter channelFields(uint16_t type, std::optional<uint16_t> id, const std::string& name) {
    PacketWriter w(type);
    if (id) w.writeU16(*id);
    w.writeU16(0)
        .writeString(name)
        .writeString("desc")
        .writeString("")
        .writeU16(0)
        .writeU8(0)
        .writeBool(false)
        .writeU8(0)
        .writeBool(false);
    return w;
}

using StoreFailure = LoggedInServer;

}  // namespace

// Each case installs a trigger that fails one kind of write and sends the matching request as
// admin. The admin must get exactly one error text and no announcement, and the warning must be
// logged. Channels, membership, role and settings must all stay as before.
TEST_F(StoreFailure, ARefusedWriteChangesNothingAndIsAnswered) {
    TestClient& admin = client("admin", "key");
    ChannelInfo c;
    c.name = "room";
    const uint16_t room = vs->createChannel(c, 0);
    c.name = "other";
    const uint16_t other = vs->createChannel(c, 0);
    ASSERT_NE(room, 0);
    // Both ids are asserted nonzero before the cases use them as targets.
    ASSERT_NE(other, 0);
    TestClient& target = client("target", "", "identity-of-target");
    // The Users row is saved under the identity target logged in with, so the role case has a
    // stored row for its UPDATE to hit.
    ts->server().database()->SaveUser(DB::User{0, "target", "identity-of-target", 0, 1});
    target.send(PacketWriter(kChannelJoin).writeU16(room).writeString(""));
    // target waits in room so that the refused delete can be shown to keep its membership.
    ASSERT_EQ(joinResult(target), jr(0, room));
    // This drains the admin's pending frames, so each case later sees only the answers to its own
    // request.
    admin.framesBeforeSync();

    struct Case {
        const char* name;
        // The trigger text is spliced into CREATE TRIGGER. The settings case adds a WHEN clause,
        // so only the 'name' key is refused.
        const char* trigger;  // "BEFORE <event> ON <table>"
        std::function<PacketWriter()> request;
        const char* error;
        // announcement is the frame type a successful request would broadcast, and it must arrive
        // zero times.
        uint16_t announcement;
        const char* warn;
    };
    const Case cases[] = {
        {"create", "BEFORE INSERT ON Channels", [] { return channelFields(kChannelCreate, std::nullopt, "new"); },
         "Cannot create channel", kChannelList, "DB save channel failed: "},
        {"update", "BEFORE UPDATE ON Channels", [&] { return channelFields(kChannelUpdate, room, "renamed"); },
         "Cannot update channel", kChannelList, "DB update channel failed: "},
        {"reorder", "BEFORE UPDATE ON Channels",
         [&] { return std::move(PacketWriter(kChannelReorder).writeU16(2).writeU16(other).writeU16(room)); },
         "Cannot reorder channels", kChannelList, "DB reorder failed: "},
        {"delete", "BEFORE DELETE ON Channels", [&] { return std::move(PacketWriter(kChannelDelete).writeU16(room)); },
         "Cannot delete channel", kChannelList, "DB delete channel"},
        {"settings", "BEFORE UPDATE ON ServerSettings WHEN NEW.key = 'name'",
         [] {
             return std::move(PacketWriter(kServerSettingsUpdate)
                                  .writeString("New name")
                                  .writeString("")
                                  .writeString("")
                                  .writeString("")
                                  .writeU32(0)
                                  .writeU16(0)
                                  .writeString("hello")
                                  .writeU16(0));
         },
         "Cannot update server settings", kServerSettings, "server settings not stored: "},
        {"role", "BEFORE UPDATE ON Users",
         [&] { return std::move(PacketWriter(kSetRole).writeU32(ids["target"]).writeU8(2)); }, "Cannot change role",
         kClientUpdated, "DB role change of client"},
    };
    // Every settings key exists, so the update of the first one is refused.
    ts->server().database()->SaveServerSettings(DB::ServerSettings{});
    // The snapshots are taken once before all cases, so a failure that changed memory would also
    // show up in every later case.
    const auto channelsBefore = vs->channels().list();
    const auto settingsBefore = vs->getServerSettings();

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // RAISE(ABORT) in a BEFORE trigger fails the statement. The trigger is dropped after each
        // case, since SQLite refuses to create a second trigger with the same name.
        sql(std::string("CREATE TRIGGER refuse ") + k.trigger + " BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
        admin.send(k.request());
        const auto frames = admin.framesBeforeSync();
        EXPECT_EQ(errorTextsOf(frames), std::vector<std::string>{k.error});
        EXPECT_EQ(countOf(frames, k.announcement), 0u);
        EXPECT_TRUE(ts->logs().waitFor(k.warn));
        sql("DROP TRIGGER refuse;");

        const auto channels = vs->channels().list();
        ASSERT_EQ(channels.size(), channelsBefore.size());
        for (size_t i = 0; i < channels.size(); ++i) {
            EXPECT_EQ(channels[i].id, channelsBefore[i].id);
            EXPECT_EQ(channels[i].name, channelsBefore[i].name);
            EXPECT_EQ(channels[i].sortOrder, channelsBefore[i].sortOrder);
        }
        // The refused delete must leave target in room.
        EXPECT_EQ(vs->channels().members(room), std::vector<uint32_t>{ids["target"]});
        EXPECT_EQ(vs->findClient(ids["target"])->info().role, ROLE_MEMBER);
        // The role must be unchanged both in memory and in the stored Users row.
        EXPECT_EQ(ts->server().database()->GetUserByIdentifier("identity-of-target")->role, ROLE_MEMBER);
        EXPECT_EQ(vs->getServerSettings().name, settingsBefore.name);
    }

    // The refused create took no id: the next one gets its own row, and tree and database agree.
    admin.send(channelFields(kChannelCreate, std::nullopt, "after the disk was freed"));
    ASSERT_TRUE(admin.waitFor(kChannelList));
    const auto rows = ts->server().database()->GetChannels();
    const auto channels = vs->channels().list();
    ASSERT_EQ(channels.size(), channelsBefore.size() + 1);
    for (const ChannelInfo& channel : channels) {
        if (channel.id == 1) continue;  // the Lobby of a fresh database is not stored
        // Every channel in the tree except the Lobby must have a stored row with the same id and
        // name.
        const auto row =
            std::find_if(rows.begin(), rows.end(), [&](const DB::Channel& r) { return r.id == channel.id; });
        ASSERT_NE(row, rows.end()) << channel.name;
        EXPECT_EQ(row->name, channel.name);
    }
    EXPECT_EQ(vs->channels().members(room), std::vector<uint32_t>{ids["target"]});
}
