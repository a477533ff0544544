// Creating, updating, deleting and reordering channels over the wire, and what a restart loads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "support/LoggedInServer.h"
#include "support/Wire.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// The channel fields; `tail` says how many optional fields follow the log-mode byte.
PacketWriter channelFields(uint16_t type, std::optional<uint16_t> id, const std::string& name, int tail = 6,
                           const std::string& password = "", uint8_t channelType = 0, bool permanent = false) {
    // Builds the field layout shared by channel create and update, so both tests send the same
    // bytes; an update passes an id, which goes first, and a create passes nullopt so the fields
    // start at once.
    PacketWriter w(type);
    if (id) w.writeU16(*id);
    // Fixed fields, in order: a zero U16, the name, the text "desc", the password, a zero U16, a
    // zero byte, the permanent flag, the channel type, and a true bool that the create test later
    // reads back as logMode.
    w.writeU16(0)
        .writeString(name)
        .writeString("desc")
        .writeString(password)
        .writeU16(0)
        .writeU8(0)
        .writeBool(permanent)
        .writeU8(channelType)
        .writeBool(true);
    // Each optional field is written only when `tail` reaches past it, so a server that reads a
    // short tail can be checked. For example, tail 4 writes the byte 2 (read back as
    // requiredRole), two zero bytes and "icon", and stops before "banner" and "#fff".
    if (tail > 0) w.writeU8(2);
    if (tail > 1) w.writeU8(0);
    if (tail > 2) w.writeU8(0);
    if (tail > 3) w.writeString("icon");
    if (tail > 4) w.writeString("banner");
    if (tail > 5) w.writeString("#fff");
    return w;
}

std::string errorText(TestClient& c) {
    auto f = c.waitFor(kError, 1s);
    if (!f) return "<none>";
    PacketReader r = f->reader();
    r.readU16();
    return r.readString();
}

// The last channel list that arrived before the sync answer.
std::vector<ChannelInfo> lastChannelList(TestClient& c) {
    const auto frames = c.framesBeforeSync();
    // Searches from the back with reverse iterators, because a create may be followed by several
    // list broadcasts and only the newest one holds the new channel.
    const auto last =
        std::find_if(frames.rbegin(), frames.rend(), [](const Frame& f) { return f.type == kChannelList; });
    // No list at all yields an empty vector, which callers catch with ASSERT_FALSE(list.empty()).
    if (last == frames.rend()) return {};
    PacketReader r = last->reader();
    return readChannelList(r);
}

class ChannelOps : public LoggedInServer {
protected:
    // Grants `who` a role: creates a client named "admin" if the fixture has none, sends the
    // change from the first client the fixture made, then polls the server until the new role
    // shows, so later requests are judged under it.
    void makeRole(const std::string& who, uint8_t role) {
        if (!ids.count("admin")) client("admin", "key");
        clients.front()->send(PacketWriter(kSetRole).writeU32(ids[who]).writeU8(role));
        // An ASSERT inside this void helper ends only the helper, not the calling test.
        ASSERT_TRUE(eventually([&] { return vs->findClient(ids[who])->info().role == role; }));
    }
};

}  // namespace

TEST_F(ChannelOps, WhoMayDoWhat) {
    client("admin", "key");
    struct Row {
        uint8_t role;
        bool create, remove, update, reorder;
    };
    // Roles 0 and 1 may do nothing, role 2 may update and reorder but not create or delete, and
    // roles 3 and 4 may do all four.
    const Row rows[] = {{0, false, false, false, false},
                        {1, false, false, false, false},
                        {2, false, false, true, true},
                        {3, true, true, true, true},
                        {4, true, true, true, true}};
    // Each row gets its own client and a fresh victim channel, because a row that may delete
    // removes the victim for good.
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.role));
        const std::string name = "role" + std::to_string(row.role);
        TestClient& c = client(name);
        makeRole(name, row.role);
        const uint16_t victim = addChannel([] {
            ChannelInfo v;
            v.name = "victim";
            return v;
        }());
        // The four requests go out in this order, with delete last so that update and reorder
        // still find the victim. `expected` is built in the same order because the errors come
        // back in request order.
        c.send(channelFields(kChannelCreate, std::nullopt, "made by " + name));
        c.send(channelFields(kChannelUpdate, victim, "renamed by " + name));
        c.send(PacketWriter(kChannelReorder).writeU16(1).writeU16(victim));
        c.send(PacketWriter(kChannelDelete).writeU16(victim));
        std::vector<std::string> expected;
        if (!row.create) expected.push_back("Cannot create channel");
        if (!row.update) expected.push_back("Cannot update channel");
        if (!row.reorder) expected.push_back("Cannot reorder channels");
        if (!row.remove) expected.push_back("Cannot delete channel");
        // framesBeforeSync gathers every frame that arrived before the sync answer, so an error
        // arriving late would still be caught here.
        EXPECT_EQ(errorTextsOf(c.framesBeforeSync()), expected);
        // The victim is gone exactly when the role may delete: role 2 keeps it and roles 3 and 4
        // lose it.
        EXPECT_EQ(!vs->channels().find(victim), row.remove);
    }
    // Each refused kind of request leaves a "denied:" line naming the missing permission; a
    // reorder is logged under EDIT_CHANNELS with a "(reorder)" suffix.
    EXPECT_TRUE(ts->logs().waitFor("denied: CREATE_CHANNELS"));
    EXPECT_TRUE(ts->logs().waitFor("denied: DELETE_CHANNELS"));
    EXPECT_TRUE(ts->logs().waitFor("denied: EDIT_CHANNELS (reorder)"));
}

TEST_F(ChannelOps, CreateChecksTheNameAndReadsTheOptionalTail) {
    TestClient& admin = client("admin", "key");
    struct Case {
        std::string name;
        int tail;
        bool ok;
    };
    // A 128-byte name is accepted and 129 bytes or an empty name are refused; a tail of 0 or 4
    // optional fields is still accepted, and the fields that were not sent default to empty
    // values.
    const Case cases[] = {{std::string(128, 'a'), 6, true},
                          {std::string(129, 'b'), 6, false},
                          {"", 6, false},
                          {"short tail", 0, true},
                          {"mid tail", 4, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name.size());
        admin.send(channelFields(kChannelCreate, std::nullopt, k.name, k.tail));
        if (!k.ok) {
            EXPECT_EQ(errorText(admin), "Cannot create channel");
            continue;
        }
        // A successful create needs no reply of its own; the new channel shows up last in the next
        // broadcast channel list.
        const auto list = lastChannelList(admin);
        ASSERT_FALSE(list.empty());
        const ChannelInfo& made = list.back();
        EXPECT_EQ(made.name, k.name);
        // requiredRole is the first tail byte, so it is 2 whenever tail is at least 1 and 0
        // otherwise. With tail 4 the icon is "icon" but textColor stays "", because the colour is
        // the sixth field.
        EXPECT_EQ(made.requiredRole, k.tail > 0 ? 2 : 0);
        EXPECT_EQ(made.iconUrl, k.tail > 3 ? "icon" : "");
        EXPECT_EQ(made.textColor, k.tail > 5 ? "#fff" : "");
        EXPECT_TRUE(made.logMode);
    }
    EXPECT_EQ(ts->logs().count("denied"), 0u);  // bad names are refused without a log line
    // A tail field that starts but does not fit underflows.
    auto cut = channelFields(kChannelCreate, std::nullopt, "cut", 3);
    cut.writeU8(5);  // first byte of a string count
    admin.send(cut);
    // The truncated field is not answered with an error frame; the server logs a reader underflow
    // for the whole packet.
    EXPECT_TRUE(ts->logs().waitFor("packet processing error: PacketReader: buffer underflow"));
}

TEST_F(ChannelOps, DeleteRulesAndMembersMovedToTheLobby) {
    TestClient& owner = client("owner", "key");
    makeRole("owner", 4);
    ChannelInfo permanentVoice, permanentSpacer, room;
    permanentVoice.name = "pv";
    permanentVoice.isPermanent = true;
    permanentSpacer.name = "ps";
    permanentSpacer.isPermanent = true;
    permanentSpacer.channelType = 3;
    room.name = "room";
    // Two permanent channels, one of type 3, and one ordinary room that two members will be inside
    // when it is deleted.
    const uint16_t pv = addChannel(permanentVoice), ps = addChannel(permanentSpacer), roomId = addChannel(room);
    TestClient& m1 = client("m1");
    TestClient& m2 = client("m2");
    for (TestClient* m : {&m1, &m2}) {
        m->send(PacketWriter(kChannelJoin).writeU16(roomId).writeString(""));
        ASSERT_EQ(joinResult(*m), jr(0, roomId));
    }
    // Channel 1, the permanent voice channel and the unknown id 999 are each refused with the same
    // error text.
    for (uint16_t refused : {uint16_t(1), pv, uint16_t(999)}) {
        owner.send(PacketWriter(kChannelDelete).writeU16(refused));
        EXPECT_EQ(errorText(owner), "Cannot delete channel") << refused;
    }
    // ps is permanent yet deletable: only its type 3 sets it apart from pv, which was refused.
    owner.send(PacketWriter(kChannelDelete).writeU16(ps));
    owner.send(PacketWriter(kChannelDelete).writeU16(roomId));
    // Each member of the deleted room receives a join result for channel 1, the lobby of the test
    // name.
    for (TestClient* m : {&m1, &m2}) EXPECT_EQ(joinResult(*m), jr(0, 1));
    ASSERT_TRUE(eventually([&] { return !vs->channels().find(roomId) && !vs->channels().find(ps); }));
    EXPECT_EQ(vs->channels().members(1).size(), 4u);  // owner, m1, m2 and the admin who made the owner
    EXPECT_TRUE(vs->channels().find(pv));
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("[VServer 1] Channel {} deleted by client {}", roomId, ids["owner"])));
}

TEST_F(ChannelOps, UpdateKeepsCountAndMembers) {
    TestClient& admin = client("admin", "key");
    ChannelInfo room;
    room.name = "room";
    room.password = "pw";
    room.hasPassword = true;
    // Creates the channel directly on the server as client 0, with a password that the join below
    // must supply.
    const uint16_t roomId = vs->createChannel(room, 0);
    admin.send(PacketWriter(kChannelJoin).writeU16(roomId).writeString("pw"));
    ASSERT_EQ(joinResult(admin), jr(0, roomId));
    // Posting one message makes messageCount 1. Waiting for the count frame makes sure the update
    // below comes after the post.
    admin.send(PacketWriter(kChatSend).writeString("counted"));
    ASSERT_TRUE(admin.waitFor(kChannelMessageCount));
    admin.send(channelFields(kChannelUpdate, roomId, "renamed"));  // empty password clears it
    ASSERT_TRUE(eventually([&] { return vs->channels().find(roomId)->name == "renamed"; }));
    const auto updated = *vs->channels().find(roomId);
    EXPECT_FALSE(updated.hasPassword);
    // An update replaces the described fields but keeps the running message count and the current
    // member list.
    EXPECT_EQ(updated.messageCount, 1u);
    EXPECT_EQ(vs->channels().members(roomId), std::vector<uint32_t>{ids["admin"]});
    admin.send(channelFields(kChannelUpdate, 999, "nothing here"));
    EXPECT_EQ(errorText(admin), "Cannot update channel");
}

TEST_F(ChannelOps, ReorderSkipsUnknownIdsAndEchoesTheList) {
    TestClient& admin = client("admin", "key");
    TestClient& watcher = client("watcher");
    ChannelInfo c;
    c.name = "two";
    // Ids are handed out in creation order after the lobby's 1, so the three new channels get 2, 3
    // and 4.
    ASSERT_EQ(vs->createChannel(c, 0), 2);
    c.name = "three";
    ASSERT_EQ(vs->createChannel(c, 0), 3);
    c.name = "four";
    ASSERT_EQ(vs->createChannel(c, 0), 4);
    // Count 3 followed by ids 4, 2 and 9, where 9 is unknown. A trailing fourth id is never read.
    admin.send(PacketWriter(kChannelReorder).writeU16(3).writeU16(4).writeU16(2).writeU16(9));
    // The echo repeats the count and the ids exactly as sent, the unknown 9 included.
    auto echoed = watcher.waitFor(kChannelReorder);
    ASSERT_TRUE(echoed);
    PacketReader r = echoed->reader();
    ASSERT_EQ(r.readU16(), 3);
    EXPECT_EQ(r.readU16(), 4);
    EXPECT_EQ(r.readU16(), 2);
    EXPECT_EQ(r.readU16(), 9);
    // The sort order is the position in the request: 4 gets 0, 2 gets 1, and 9 is skipped without
    // an error.
    EXPECT_EQ(vs->channels().find(4)->sortOrder, 0);
    EXPECT_EQ(vs->channels().find(2)->sortOrder, 1);
    // Count 0 and 513 are ignored without a reply; a short list underflows.
    admin.send(PacketWriter(kChannelReorder).writeU16(0));
    PacketWriter tooMany(kChannelReorder);
    tooMany.writeU16(513);
    for (int i = 0; i < 513; ++i) tooMany.writeU16(2);
    admin.send(tooMany);
    admin.send(PacketWriter(kChannelReorder).writeU16(3).writeU16(2).writeU16(3));
    EXPECT_TRUE(ts->logs().waitFor("packet processing error: PacketReader: buffer underflow"));
    // None of the three bad requests produced an error frame for the sender, or another echo for
    // the watcher.
    EXPECT_EQ(errorTextsOf(admin.framesBeforeSync()), std::vector<std::string>{});
    EXPECT_EQ(countOf(watcher.framesBeforeSync(), kChannelReorder), 0u);
}

TEST_F(ChannelOps, EveryChangeIsWhatARestartLoads) {
    ChannelInfo c;
    c.name = "keep";
    c.description = "kept";
    c.iconUrl = "i";
    // Create, update, reorder and delete are called directly with client 0, and each must succeed
    // before the restart.
    const uint16_t keep = vs->createChannel(c, 0);
    c.name = "highest";
    const uint16_t highest = vs->createChannel(c, 0);
    c.name = "renamed";
    // Setting the id to `keep` turns `c` into the update for the first channel, which is renamed
    // and gains the colour "red".
    c.id = keep;
    c.textColor = "red";
    ASSERT_TRUE(vs->updateChannel(c, 0));
    ASSERT_TRUE(vs->reorderChannels({highest, keep}, 0));
    ASSERT_TRUE(vs->deleteChannel(highest, 0));
    // Snapshot of the in-memory channels; after the restart the loaded list must agree with it
    // field by field.
    const auto before = vs->channels().list();

    restart();
    auto after = vs->channels().list();
    ASSERT_EQ(after.size(), before.size());
    // Each loaded channel is matched to the snapshot by id rather than by position in the list.
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(after[i].name);
        const auto match =
            std::find_if(before.begin(), before.end(), [&](const ChannelInfo& b) { return b.id == after[i].id; });
        ASSERT_NE(match, before.end());
        EXPECT_EQ(after[i].name, match->name);
        EXPECT_EQ(after[i].textColor, match->textColor);
        EXPECT_EQ(after[i].sortOrder, match->sortOrder);
    }
    // The highest id was deleted before the restart: a new channel still agrees with its row.
    c.name = "new after restart";
    // After the restart the channel with the highest id is gone; the next create must still return
    // an id whose database row carries this name, so memory and storage agree on that id.
    const uint16_t fresh = vs->createChannel(c, 0);
    ASSERT_NE(fresh, 0);
    const auto row = ts->server().database()->GetChannel(fresh);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, "new after restart");
    // The update starts from the in-memory copy, so only the name differs, and the stored row must
    // follow it.
    ASSERT_TRUE(vs->updateChannel(
        [&] {
            ChannelInfo u = *vs->channels().find(fresh);
            u.name = "updated after restart";
            return u;
        }(),
        0));
    EXPECT_EQ(ts->server().database()->GetChannel(fresh)->name, "updated after restart");
}
