// The data operations against a real temporary file: what each stores and returns, the
// snapshot, cascades, error texts with rollback, and untrusted text kept verbatim.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "db/DbTestSupport.h"
#include "db/SqliteDatabase.h"

namespace Brimwell::DB {
namespace {

using DbTest::LogCapture;
using DbTest::RawDb;
using DbTest::TempDir;

// Fixed second count the injected clock starts at; times the database fills in are compared with
// it.
constexpr int64_t kNow = 1'700'000'000;

// Each test gets a fresh database file in its own temporary directory, opened with a clock that
// reads the fixture's clock member, so a test moves time by assigning to clock.
class SqliteOps : public testing::Test {
protected:
    void SetUp() override {
        // The lambda captures this and reads clock on every call, so later assignments are seen by
        // all later operations.
        db.setClockForTest([this] { return clock; });
        db.Open();
    }

    // Only name and parent are set; every other field keeps Channel's defaults.
    Channel channel(const std::string& name, int64_t parent = 0) {
        Channel c;
        c.name = name;
        c.parent_id = parent;
        return c;
    }

    // Members initialize in declaration order: dir must exist before path names a file in it, and
    // path before db is built from it; in reverse, db is destroyed before dir removes the file.
    TempDir dir;
    std::string path = dir.file("ops.db");
    SqliteDatabase db{path};
    int64_t clock = kNow;
};

TEST_F(SqliteOps, SaveUserReplacesTheRowOfAnExistingIdentifier) {
    const int64_t first = db.SaveUser(User{0, "alice", "uid-1", 0, 1});
    // Same identifier "uid-1": the second save replaces the first row under a new id instead of
    // updating it.
    const int64_t second = db.SaveUser(User{0, "alice2", "uid-1", 42, 3});

    EXPECT_NE(first, second);
    EXPECT_FALSE(db.GetUserById(first).has_value());
    const auto user = db.GetUserByIdentifier("uid-1");
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->id, second);
    EXPECT_EQ(user->nickname, "alice2");
    EXPECT_EQ(user->created_at, 42);  // given times are kept
    EXPECT_EQ(user->role, 3);
    EXPECT_EQ(db.GetUserById(first), std::nullopt);
    EXPECT_EQ(db.GetUserByIdentifier("uid-unknown"), std::nullopt);

    // A creation time of 0 means "now"; a removed id is never handed out again.
    db.UpdateUserNickname(second, "carol");
    db.UpdateUserRole(second, 4);
    const int64_t third = db.SaveUser(User{0, "bob", "uid-2", 0, 0});
    EXPECT_GT(third, second);
    // A created_at of 0 was replaced by the clock's value.
    EXPECT_EQ(db.GetUserById(third)->created_at, kNow);
    EXPECT_EQ(db.GetUserById(second)->nickname, "carol");
    EXPECT_EQ(db.GetUserById(second)->role, 4);
}

TEST_F(SqliteOps, RegisterUserRefusesTakenNamesAndLooksUpWithoutAsciiCase) {
    // After the hash come role 2, created_at 0 and last_login_at 7; the zero creation time becomes
    // kNow while 7 is kept.
    const int64_t alice = db.RegisterUser(RegisteredUser{0, "Alice", "", "hash", "", 2, 0, 7});
    ASSERT_GT(alice, 0);
    const auto stored = db.GetRegisteredUserById(alice);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->display_name, "Alice");  // empty display name takes the user name
    EXPECT_EQ(stored->created_at, kNow);
    EXPECT_EQ(stored->last_login_at, 7);
    EXPECT_EQ(stored->role, 2);

    struct Case {
        std::string name;
        bool registers;  // the stored uniqueness is case-sensitive
        std::string lookup;
        std::string foundName;  // "" = absent
    };
    // The cases run in order against one growing table: the second "Ärger" is refused because the
    // first registered, and "ALICE" registers beside "Alice" yet looking it up returns "Alice".
    const Case cases[] = {
        {"Alice", false, "Alice", "Alice"},
        {"Bob", true, "bOB", "Bob"},   // ASCII letters match in any case
        {"Ärger", true, "äRGER", ""},  // other letters only as spelled
        {"Ärger", false, "Ärger", "Ärger"},
        {"ALICE", true, "ALICE", "Alice"},  // stored apart, but found as the first spelling
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.lookup);
        // A fresh raw connection per case counts the rows independently of db.
        RawDb raw(path);
        const int64_t before = raw.count("RegisteredUsers");
        const int64_t id = db.RegisterUser(RegisteredUser{0, c.name, "Shown", "h", "", 0, 0, 0});
        EXPECT_EQ(id > 0, c.registers);
        if (!c.registers) {
            // A refused name yields exactly -1, not just any non-positive id.
            EXPECT_EQ(id, -1);
        }
        EXPECT_EQ(raw.count("RegisteredUsers"), before + (c.registers ? 1 : 0));
        const auto found = db.GetRegisteredUserByName(c.lookup);
        EXPECT_EQ(found.has_value() ? found->username : "", c.foundName);
    }
    EXPECT_EQ(db.GetRegisteredUserByName("alice")->id, alice);  // the first of equal-ignoring-case names
}

TEST_F(SqliteOps, SessionTokensAndEmptyTokenLookup) {
    const int64_t id = db.RegisterUser(RegisteredUser{0, "dave", "Dave", "h", "", 0, 0, 0});
    EXPECT_EQ(db.GetRegisteredUserByToken(""), std::nullopt);  // every fresh account has token ''

    // The clock moves 60 s so the last_login_at stamped by the token update differs from the
    // creation time.
    clock = kNow + 60;
    EXPECT_TRUE(db.UpdateRegisteredUserToken(id, "tok-1"));
    const auto found = db.GetRegisteredUserByToken("tok-1");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, id);
    EXPECT_EQ(found->last_login_at, kNow + 60);
    EXPECT_EQ(db.GetRegisteredUserByToken("tok-2"), std::nullopt);

    EXPECT_TRUE(db.UpdateRegisteredUserRole(id, 3));
    EXPECT_EQ(db.GetRegisteredUserById(id)->role, 3);
    // Unknown ids make both updates report false.
    EXPECT_FALSE(db.UpdateRegisteredUserToken(9999, "x"));
    EXPECT_FALSE(db.UpdateRegisteredUserRole(9999, 1));
}

TEST_F(SqliteOps, ChannelsStoreEveryFieldButTheMessageCount) {
    Channel c;
    c.parent_id = 1;
    c.name = "Gaming";
    c.description = "desc";
    c.password = "secret";
    c.has_password = true;
    c.max_users = 12;
    c.sort_order = 3;
    c.is_permanent = false;
    c.required_role = 2;
    c.channel_type = 1;
    c.log_mode = true;
    c.icon_url = "i";
    c.banner_url = "b";
    c.text_color = "#fff";
    c.message_count = 99;  // not written
    c.id = 77;             // ignored
    // Channel 1 exists after Open, so the first saved channel gets id 2 regardless of the 77 in
    // c.id.
    const int64_t id = db.SaveChannel(c);
    EXPECT_EQ(id, 2);

    auto stored = db.GetChannel(id);
    ASSERT_TRUE(stored.has_value());
    c.id = id;
    c.message_count = 0;
    // Compares every listed field, message_count included, through tuples of references.
    auto same = [](const Channel& a, const Channel& b) {
        return std::tie(a.id, a.parent_id, a.name, a.description, a.password, a.max_users, a.sort_order, a.is_permanent,
                        a.has_password, a.required_role, a.channel_type, a.log_mode, a.icon_url, a.banner_url,
                        a.text_color, a.message_count) ==
               std::tie(b.id, b.parent_id, b.name, b.description, b.password, b.max_users, b.sort_order, b.is_permanent,
                        b.has_password, b.required_role, b.channel_type, b.log_mode, b.icon_url, b.banner_url,
                        b.text_color, b.message_count);
    };
    EXPECT_TRUE(same(*stored, c));

    // The count rises from 0 to 1 and the new value is returned.
    EXPECT_EQ(db.IncrementChannelMessageCount(id), 1);
    c.name = "Renamed";
    c.has_password = false;
    c.log_mode = false;
    c.message_count = 500;
    // UpdateChannel rewrites name and flags but not message_count, so the 500 set above is not
    // stored.
    db.UpdateChannel(c);
    stored = db.GetChannel(id);
    c.message_count = 1;  // untouched by the update
    EXPECT_TRUE(same(*stored, c));

    db.DeleteChannel(id);
    EXPECT_EQ(db.GetChannel(id), std::nullopt);
    // Only channel 1 remains.
    EXPECT_EQ(db.GetChannels().size(), 1u);
}

TEST_F(SqliteOps, IncrementChannelMessageCount) {
    {
        RawDb raw(path);
        // The block closes the raw connection before db increments; from the preset 41 the next
        // two calls return 42 and 43.
        raw.exec("UPDATE Channels SET message_count = 41 WHERE id = 1");
    }
    EXPECT_EQ(db.IncrementChannelMessageCount(1), 42);
    EXPECT_EQ(db.IncrementChannelMessageCount(1), 43);
    // An unknown channel gives 0.
    EXPECT_EQ(db.IncrementChannelMessageCount(12345), 0);
    EXPECT_EQ(db.GetChannel(1)->message_count, 43);
}

// The coalesced counts: the snapshot Open took is retired by them, several channels go in one
// call, and a deleted channel is skipped without its row coming back.
TEST_F(SqliteOps, AddChannelMessageCountsRaisesExistingChannelsOnly) {
    // Channel 1 starts at 0 and reads 5 through GetChannels right after the call.
    db.AddChannelMessageCounts({{1, 5}});
    EXPECT_EQ(db.GetChannels().at(0).message_count, 5);
    const int64_t room = db.SaveChannel(channel("room"));
    const int64_t gone = db.SaveChannel(channel("gone"));
    db.DeleteChannel(gone);
    // Worked: channel 1 goes 5 + 1 = 6, room gets 2 and then 2 + 40 = 42, and the deleted
    // channel's 3 is dropped.
    db.AddChannelMessageCounts({{1, 1}, {gone, 3}, {room, 2}});
    db.AddChannelMessageCounts({{room, 40}});
    const auto rows = db.GetChannels();
    ASSERT_EQ(rows.size(), 2u);
    for (const Channel& row : rows) EXPECT_EQ(row.message_count, row.id == 1 ? 6 : 42) << row.name;
    EXPECT_EQ(db.GetChannel(gone), std::nullopt);
}

TEST_F(SqliteOps, ReorderChannelsNumbersTheGivenIdsInOneGo) {
    std::vector<int64_t> ids;
    // Nine saves after channel 1 yield ids 2 through 10.
    for (int i = 0; i < 9; ++i) ids.push_back(db.SaveChannel(channel("c" + std::to_string(i))));
    // Channel ids 2..10 exist; 5, 3, 9 get 0, 1, 2 and an unknown id changes nothing.
    db.ReorderChannels({5, 3, 424242, 9});
    EXPECT_EQ(db.GetChannel(5)->sort_order, 0);
    EXPECT_EQ(db.GetChannel(3)->sort_order, 1);
    // sort_order is each id's index in the given list, and the unknown 424242 still takes index 2,
    // so channel 9 gets 3.
    EXPECT_EQ(db.GetChannel(9)->sort_order, 3);
    // Channel 4 is not listed and keeps its 0.
    EXPECT_EQ(db.GetChannel(4)->sort_order, 0);
    EXPECT_EQ(db.GetChannel(424242), std::nullopt);

    // An empty list changes nothing.
    db.ReorderChannels({});
    EXPECT_EQ(db.GetChannel(5)->sort_order, 0);
}

TEST_F(SqliteOps, ChannelContentUpsertsAndFollowsItsChannel) {
    EXPECT_EQ(db.GetChannelContent(1), std::nullopt);
    db.SetChannelContent(1, R"({"posts":[]})");
    clock = kNow + 5;
    // A second write to the same channel, five seconds later.
    db.SetChannelContent(1, R"({"posts":[1]})");
    EXPECT_EQ(db.GetChannelContent(1), R"({"posts":[1]})");
    RawDb raw(path);
    // updated_at holds the second write's time, and the single row shows that the write replaced
    // the first instead of adding one.
    EXPECT_EQ(raw.scalar("SELECT updated_at FROM ChannelContent WHERE channel_id = 1"), std::to_string(kNow + 5));
    EXPECT_EQ(raw.count("ChannelContent"), 1);
}

TEST_F(SqliteOps, DeletionsCascade) {
    const int64_t chan = db.SaveChannel(channel("doomed"));
    db.SetChannelContent(chan, "{}");
    const int64_t user = db.SaveUser(User{0, "u", "uid", 0, 0});
    const int64_t other = db.SaveUser(User{0, "v", "uid2", 0, 0});
    db.AssignUserToServerGroup(user, 1);
    db.AssignUserToServerGroup(user, 1);  // ignored repeat
    db.AssignUserToServerGroup(user, 2);
    db.AssignUserToServerGroup(other, 2);
    EXPECT_EQ(db.GetUserServerGroups(user), (std::vector<int64_t>{1, 2}));

    db.DeleteChannel(chan);
    // Channel content goes away with its channel.
    EXPECT_EQ(db.GetChannelContent(chan), std::nullopt);

    // Replacing a user deletes the old row, and with it the group memberships.
    db.SaveUser(User{0, "u again", "uid", 0, 0});
    EXPECT_TRUE(db.GetUserServerGroups(user).empty());

    RawDb raw(path);
    // SQLite leaves foreign keys off for each new connection, so the raw connection turns them on
    // before deleting group 2, whose memberships then cascade away.
    raw.exec("PRAGMA foreign_keys = ON; DELETE FROM ServerGroups WHERE id = 2");
    EXPECT_TRUE(db.GetUserServerGroups(other).empty());

    db.AssignUserToServerGroup(other, 1);
    // Assigning and then removing leaves other with no groups.
    db.RemoveUserFromServerGroup(other, 1);
    EXPECT_TRUE(db.GetUserServerGroups(other).empty());
}

TEST_F(SqliteOps, GroupsAndPermissions) {
    const int64_t vip = db.SaveServerGroup(ServerGroup{0, "VIP", 60, 15});
    // Open seeds five server groups, so VIP gets id 6.
    EXPECT_EQ(vip, 6);
    std::vector<std::string> order;
    for (const auto& g : db.GetServerGroups()) order.push_back(g.name);
    // VIP lists third although its id is the highest, so the listing does not follow id.
    EXPECT_EQ(order, (std::vector<std::string>{"Server Admin", "Admin", "VIP", "Moderator", "Member", "Guest"}));
    EXPECT_EQ(db.GetServerGroup(5)->default_perm, -1);
    EXPECT_EQ(db.GetServerGroup(99), std::nullopt);

    // No channel groups are seeded, so the first one gets id 1.
    EXPECT_EQ(db.SaveChannelGroup(ChannelGroup{0, "Operator", 3}), 1);
    ASSERT_EQ(db.GetChannelGroups().size(), 1u);
    EXPECT_EQ(db.GetChannelGroups()[0].name, "Operator");

    // No uniqueness on (target, name): a second save is a second row.
    const int64_t p1 = db.SavePermission(Permission{0, "servergroup", 6, "kick", 1, 5});
    // Same target and name as p1 but priority 9 against 5, so p2 lists first.
    const int64_t p2 = db.SavePermission(Permission{0, "servergroup", 6, "kick", 0, 9});
    // A 'user' target with the same id 6 is not returned for servergroup 6.
    db.SavePermission(Permission{0, "user", 6, "kick", 1, 100});
    EXPECT_NE(p1, p2);
    const auto perms = db.GetPermissionsFor("servergroup", 6);
    ASSERT_EQ(perms.size(), 2u);
    EXPECT_EQ(perms[0].id, p2);  // highest priority first
    EXPECT_EQ(perms[0].value, 0);
    // All three rows, whatever their target.
    EXPECT_EQ(db.GetAllPermissions().size(), 3u);
    db.DeletePermission(p2);
    EXPECT_EQ(db.GetPermissionsFor("servergroup", 6).size(), 1u);
}

TEST_F(SqliteOps, PrivilegeKeys) {
    PrivilegeKey key{0, "tok-a", "serveradmin", 0, 0, true, "first admin"};
    // The key is passed with used set to true, yet the stored row comes back unused.
    const int64_t a = db.CreatePrivilegeKey(key);
    db.CreatePrivilegeKey(PrivilegeKey{0, "tok-b", "servergroup", 3, 5, false, ""});
    db.CreatePrivilegeKey(PrivilegeKey{0, "tok-c", "servergroup", 4, 6, false, ""});

    const auto stored = db.GetPrivilegeKey("tok-a");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->id, a);
    EXPECT_FALSE(stored->used);  // always created unused
    // created_at 0 became kNow.
    EXPECT_EQ(stored->created_at, kNow);
    EXPECT_EQ(stored->description, "first admin");
    EXPECT_TRUE(db.IsPrivilegeKeyValid("tok-a"));
    EXPECT_FALSE(db.IsPrivilegeKeyValid("tok-zzz"));

    db.MarkPrivilegeKeyUsed("tok-b");
    EXPECT_FALSE(db.IsPrivilegeKeyValid("tok-b"));
    EXPECT_TRUE(db.GetPrivilegeKey("tok-b")->used);
    // Passing true restricts the list to unused keys: two servergroup keys, one of them used.
    EXPECT_EQ(db.GetPrivilegeKeysByType("servergroup", false).size(), 2u);
    ASSERT_EQ(db.GetPrivilegeKeysByType("servergroup", true).size(), 1u);
    EXPECT_EQ(db.GetPrivilegeKeysByType("servergroup", true)[0].token, "tok-c");

    // Redemption: only the first consumer of an unused key wins.
    EXPECT_TRUE(db.ConsumePrivilegeKey("tok-c"));
    EXPECT_FALSE(db.ConsumePrivilegeKey("tok-c"));
    // tok-b was marked used, so it cannot be consumed either.
    EXPECT_FALSE(db.ConsumePrivilegeKey("tok-b"));
    EXPECT_FALSE(db.ConsumePrivilegeKey("no-such-key"));

    db.RevokePrivilegeKey(123456);  // unknown: no error, no change
    EXPECT_TRUE(db.IsPrivilegeKeyValid("tok-a"));
    db.RevokePrivilegeKey(a);
    EXPECT_FALSE(db.IsPrivilegeKeyValid("tok-a"));
}

TEST_F(SqliteOps, ListPrivilegeKeysShowsThe500Newest) {
    {
        // Bulk rows straight into the file; the listing is what is under test.
        RawDb raw(path);
        // The recursive query counts 1 to 501 and inserts tokens k1 to k501 with every other
        // column at its default.
        raw.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
            "INSERT INTO PrivilegeKeys(token) SELECT 'k' || i FROM n");
    }
    const auto keys = db.ListPrivilegeKeys();
    ASSERT_EQ(keys.size(), 500u);
    // Newest first: k501 leads and the 500 cap drops k1, so k2 ends the list.
    EXPECT_EQ(keys.front().token, "k501");
    EXPECT_EQ(keys.back().token, "k2");
}

TEST_F(SqliteOps, PrivateMessagesBothDirectionsNewestFirst) {
    db.SavePrivateMessage(PrivateMessage{0, 1, 2, "one", "hi", 100, false});
    db.SavePrivateMessage(PrivateMessage{0, 2, 1, "two", "hello", 200, false});
    db.SavePrivateMessage(PrivateMessage{0, 1, 3, "one", "elsewhere", 300, false});
    // sent_at 0 becomes kNow, newer than the others at 100 to 300, so this message lists first.
    const int64_t unsent = db.SavePrivateMessage(PrivateMessage{0, 1, 2, "one", "later", 0, false});

    // Both directions between users 2 and 1 come back, newest first; the message to user 3 does
    // not.
    const auto all = db.GetPrivateMessages(2, 1, 10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, unsent);
    EXPECT_EQ(all[0].sent_at, kNow);
    EXPECT_EQ(all[1].content, "hello");
    EXPECT_EQ(all[2].content, "hi");
    // The limit caps the result at 2.
    EXPECT_EQ(db.GetPrivateMessages(1, 2, 2).size(), 2u);

    db.MarkMessagesRead(2, 1);  // what 1 sent to 2
    for (const auto& m : db.GetPrivateMessages(1, 2, 10)) {
        // Only the messages from 1 to 2 are marked read; the one 2 sent stays unread.
        EXPECT_EQ(m.read_by_recv, m.sender_user_id == 1) << m.content;
    }
}

TEST_F(SqliteOps, BotTokens) {
    const int64_t live = db.SaveBotToken(BotToken{0, "bot-live", "Helper", "d", 7, true, 0, 11});
    const int64_t off = db.SaveBotToken(BotToken{0, "bot-off", "Old", "", 1, false, 50, 0});
    EXPECT_EQ(db.GetBotToken("bot-off"), std::nullopt);  // inactive tokens do not authenticate
    auto found = db.GetBotToken("bot-live");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->permissions, 7);
    // created_at 0 became kNow, while the given last_used_at 11 was kept.
    EXPECT_EQ(found->created_at, kNow);
    EXPECT_EQ(found->last_used_at, 11);

    clock = kNow + 9;
    db.UpdateBotTokenLastUsed(live);
    EXPECT_EQ(db.GetBotToken("bot-live")->last_used_at, kNow + 9);
    // The listing includes the inactive token.
    EXPECT_EQ(db.ListBotTokens().size(), 2u);
    db.DeleteBotToken(off);
    ASSERT_EQ(db.ListBotTokens().size(), 1u);
    EXPECT_EQ(db.ListBotTokens()[0].id, live);
}

TEST_F(SqliteOps, BansExpireAtTheirSecond) {
    struct Case {
        const char* ip;
        int64_t expiresAt;
        bool banned;
    };
    // A ban holds while the clock is before expires_at, so an expiry equal to kNow is already
    // over; 0 means it never expires.
    const Case cases[] = {
        {"10.0.0.1", 0, true},      // permanent
        {"10.0.0.2", kNow, false},  // expires this very second
        {"10.0.0.3", kNow + 1, true},
        {"10.0.0.4", kNow - 1, false},
    };
    for (const Case& c : cases) db.SaveBan(BanRecord{0, c.ip, "nick", "why", 1, c.expiresAt, 0});
    for (const Case& c : cases) EXPECT_EQ(db.IsBanned(c.ip), c.banned) << c.ip;
    EXPECT_FALSE(db.IsBanned("10.0.0.9"));

    const auto bans = db.GetBans();  // expired ones included
    ASSERT_EQ(bans.size(), 4u);
    EXPECT_EQ(bans[0].created_at, kNow);
    db.RemoveBan(bans[0].id);
    EXPECT_FALSE(db.IsBanned("10.0.0.1"));
    EXPECT_EQ(db.GetBans().size(), 3u);
}

TEST_F(SqliteOps, KeyValueSettings) {
    EXPECT_EQ(db.GetSetting("web_panel_password", "fallback"), "fallback");
    db.SetSetting("web_panel_password", "one");
    db.SetSetting("web_panel_password", "two");
    EXPECT_EQ(db.GetSetting("web_panel_password", "fallback"), "two");
    db.SetSetting("empty", "");
    // A stored empty string is returned instead of the fallback.
    EXPECT_EQ(db.GetSetting("empty", "fallback"), "");
}

TEST_F(SqliteOps, ServerSettingsDefaultsAndRoundTrip) {
    // Read before any save, so these are the built-in defaults.
    const ServerSettings defaults = db.GetServerSettings();
    EXPECT_EQ(defaults.name, "");
    EXPECT_EQ(defaults.accent_color, 0x3B82F6u);
    EXPECT_EQ(defaults.notify_channel_id, 0);
    EXPECT_EQ(defaults.entry_channel_id, 1);

    ServerSettings s;
    s.name = "Home";
    s.description = "d";
    s.icon_url = "i";
    s.banner_url = "b";
    // 0xFF00abcd cut to 24 bits is 0x00ABCD, stored as six uppercase hex digits.
    s.accent_color = 0xFF00abcd;  // only the colour's 24 bits are kept
    s.notify_channel_id = 7;
    s.welcome_message = "hi";
    s.entry_channel_id = 65535;
    s.badge_config_json = R"({"a":1})";
    db.SaveServerSettings(s);

    RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT value FROM ServerSettings WHERE key='accent_color'"), "00ABCD");
    EXPECT_EQ(raw.scalar("SELECT value FROM ServerSettings WHERE key='entry_channel_id'"), "65535");
    // One row per ServerSettings field, nine in all.
    EXPECT_EQ(raw.count("ServerSettings"), 9);
    const ServerSettings back = db.GetServerSettings();
    EXPECT_EQ(back.name, "Home");
    EXPECT_EQ(back.description, "d");
    EXPECT_EQ(back.icon_url, "i");
    EXPECT_EQ(back.banner_url, "b");
    EXPECT_EQ(back.accent_color, 0x00ABCDu);
    EXPECT_EQ(back.notify_channel_id, 7);
    EXPECT_EQ(back.welcome_message, "hi");
    EXPECT_EQ(back.entry_channel_id, 65535);
    EXPECT_EQ(back.badge_config_json, R"({"a":1})");
}

TEST_F(SqliteOps, ServerSettingsParseStoredNumbersLeniently) {
    struct Case {
        const char* key;
        const char* stored;
        uint32_t expected;
    };
    // Accent values parse as hex and ids as decimal; "#112233" and "" have no leading digit and
    // keep the default, 65537 keeps its low 16 bits (65537 & 0xFFFF = 1), "-3" leaves notify at
    // its default 0, and 4294967296 exceeds 32 bits, so entry stays 1 instead of masking to 0.
    const Case cases[] = {
        {"accent_color", "3B82F6", 0x3B82F6},    {"accent_color", "ff0000", 0xFF0000},
        {"accent_color", "  12ab zz", 0x12AB},  // leading blanks skipped, stops at the first non-digit
        {"accent_color", "zzz", 0x3B82F6},      // no number: default kept
        {"accent_color", "#112233", 0x3B82F6},   {"accent_color", "", 0x3B82F6},
        {"accent_color", "1FFFFFFFF", 0x3B82F6},                                     // beyond 32 bits: default kept
        {"notify_channel_id", "42", 42},         {"notify_channel_id", "65537", 1},  // low 16 bits
        {"notify_channel_id", "-3", 0},          {"notify_channel_id", "\t9x", 9},
        {"entry_channel_id", "abc", 1},          {"entry_channel_id", "4294967296", 1},
        {"entry_channel_id", "300", 300},
    };
    RawDb raw(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "='" + c.stored + "'");
        // Each case clears the table and stores only its key plus an unknown key, which must be
        // ignored.
        raw.exec(std::string("DELETE FROM ServerSettings; INSERT INTO ServerSettings VALUES('") + c.key + "', '" +
                 c.stored + "'), ('unknown_key', 'x')");
        const ServerSettings s = db.GetServerSettings();
        // Picks the field that the case's key fills.
        const uint32_t actual = std::string(c.key) == "accent_color"        ? s.accent_color
                                : std::string(c.key) == "notify_channel_id" ? s.notify_channel_id
                                                                            : s.entry_channel_id;
        EXPECT_EQ(actual, c.expected);
    }
}

TEST_F(SqliteOps, SnapshotServesListsUntilTheFirstWrite) {
    // Renamed behind the snapshot's back: not visible while it is fresh.
    {
        RawDb raw(path);
        raw.exec(
            "UPDATE Channels SET message_count = 7 WHERE id = 1;"
            "UPDATE ServerGroups SET name = 'Visitors' WHERE id = 1;"
            "INSERT INTO Permissions(target_type, target_id, permission_name) VALUES('user', 1, 'x')");
    }
    // An empty reorder does not retire the snapshot taken at Open.
    db.ReorderChannels({});
    // These reads still show the state at Open, not the raw edits.
    EXPECT_EQ(db.GetChannels().at(0).message_count, 0);
    EXPECT_EQ(db.GetServerGroups().back().name, "Guest");
    EXPECT_TRUE(db.GetAllPermissions().empty());

    db.SetSetting("any", "write");  // any committed write, whatever its table
    // After a committed write the lists are read afresh and show all three raw edits.
    EXPECT_EQ(db.GetChannels().at(0).message_count, 7);
    EXPECT_EQ(db.GetServerGroups().back().name, "Visitors");
    EXPECT_EQ(db.GetAllPermissions().size(), 1u);
}

// A resumed or second virtual server on the same database lists its channels with
// GetChannels: counts taken before must show there.
TEST_F(SqliteOps, WritesWithoutATransactionRetireTheSnapshotToo) {
    // A lone increment outside any transaction also retires the snapshot, so the listing shows 1.
    EXPECT_EQ(db.IncrementChannelMessageCount(1), 1);
    EXPECT_EQ(db.GetChannels().at(0).message_count, 1);

    // A second database on its own file, changed behind its back before SaveServerSettings runs.
    SqliteDatabase other(dir.file("settings.db"));
    other.Open();
    {
        RawDb raw(dir.file("settings.db"));
        raw.exec("UPDATE ServerGroups SET name = 'Visitors' WHERE id = 1");
    }
    other.SaveServerSettings(ServerSettings{});
    // The rename shows because SaveServerSettings retired other's snapshot.
    EXPECT_EQ(other.GetServerGroups().back().name, "Visitors");
}

// One injected failure: SQL the raw connection runs first, the message SaveBan must throw, and
// whether that message also reaches the error log.
struct FailureCase {
    const char* name;
    const char* setup;     // run on a second connection
    std::string expected;  // the exception text
    bool logged;           // CheckResult errors are logged; Exec errors are not
};

// Lets gtest print a case by its name alone.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SqliteWriteFailure : public SqliteOps, public testing::WithParamInterface<FailureCase> {};

TEST_P(SqliteWriteFailure, RollsBackAndThrowsTheDocumentedText) {
    {
        RawDb raw(path);
        raw.exec(GetParam().setup);
    }
    // A connection opened after the change sees it when preparing, not only when stepping.
    SqliteDatabase fresh(path);
    // fresh is opened only after the setup SQL has run.
    fresh.Open();
    // Captures the log output produced while SaveBan fails.
    LogCapture log;
    try {
        fresh.SaveBan(BanRecord{0, "bad", "n", "r", 0, 0, 0});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().expected);
    }
    EXPECT_EQ(log.has(LogLevel::ERROR, GetParam().expected), GetParam().logged);

    // Nothing of the failed write stays, and the connection is out of the transaction.
    RawDb raw(path);
    // In the PrepareFails case Bans no longer exists, so rows are counted only when the table is
    // present; otherwise the check compares 0.
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'Bans'") == "1" ? raw.count("Bans") : 0, 0);
    // A later write and read succeed on the same connection, so no transaction was left open.
    fresh.SetSetting("after", "ok");
    EXPECT_EQ(fresh.GetSetting("after", ""), "ok");
}

// Each instantiated case is named by its name field.
INSTANTIATE_TEST_SUITE_P(
    Faults, SqliteWriteFailure,
    testing::Values(
        // FAIL keeps the statement's own row inside the transaction: only a rollback removes it.
        FailureCase{"StepFails",
                    "CREATE TRIGGER refuse AFTER INSERT ON Bans WHEN NEW.ip = 'bad' "
                    "BEGIN SELECT RAISE(FAIL, 'refused'); END",
                    "SQLite error in [SaveBan]: constraint failed", true},
        FailureCase{"CommitFails",
                    "CREATE TABLE Target(ip TEXT PRIMARY KEY);"
                    "CREATE TABLE Audit(ip TEXT REFERENCES Target(ip) DEFERRABLE INITIALLY DEFERRED);"
                    "CREATE TRIGGER audit AFTER INSERT ON Bans BEGIN INSERT INTO Audit VALUES(NEW.ip); END",
                    "Exec failed [COMMIT]: FOREIGN KEY constraint failed", false},
        FailureCase{"PrepareFails", "DROP TABLE Bans",
                    "SQLite error in [INSERT INTO Bans(ip, nickname, reason, banned_by, expires_at, created_at) "
                    "VALUES(?, ?, ?, ?, ?, ?)]: SQL logic error",
                    true}),
    [](const testing::TestParamInfo<FailureCase>& c) { return std::string(c.param.name); });

TEST_F(SqliteOps, SaveServerSettingsKeepsTheKeysWrittenBeforeAFailure) {
    {
        RawDb raw(path);
        // ABORT on the entry_channel_id key, which the row count below shows is written after six
        // other keys.
        raw.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON ServerSettings WHEN NEW.key = 'entry_channel_id' "
            "BEGIN SELECT RAISE(ABORT, 'no'); END");
    }
    ServerSettings s;
    s.name = "Partial";
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
    // runtime_error.
    EXPECT_THROW(
        {
            try {
                db.SaveServerSettings(s);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "SQLite error in [SaveServerSettings]: constraint failed");
                throw;
            }
        },
        std::runtime_error);
    RawDb raw(path);
    // The six keys written before entry_channel_id stay; the failure does not roll them back.
    EXPECT_EQ(raw.count("ServerSettings"), 6);  // name .. notify_channel_id
    EXPECT_EQ(db.GetServerSettings().name, "Partial");
}

TEST_F(SqliteOps, UntrustedTextRoundTripsVerbatim) {
    // The texts cover quotes and SQL fragments, placeholder-like tokens (?1, :name, @x, $y),
    // control bytes, a zero-width space and a right-to-left override, a 1 MiB run (1 << 20 =
    // 1,048,576 bytes) plus é, and the empty string.
    const std::vector<std::string> texts = {
        "O'Brien \"the\" `x`; DROP TABLE Users; --",
        "'); DELETE FROM Channels; --",
        "Gr\xC3\xBC\xC3\x9F"
        "e \xF0\x9F\x91\x8B \xE2\x80\x8B \xE2\x80\xAE",
        std::string("\x01\x02\x7f tab\t line\n \\ % ? ?1 :name @x $y {}"),
        std::string(1 << 20, 'a') + "\xC3\xA9",
        "",
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        SCOPED_TRACE(i);
        // The "#i" suffix keeps identifiers distinct, so even the empty text gets its own uid
        // "#5".
        const std::string uid = t + "#" + std::to_string(i);
        const int64_t userId = db.SaveUser(User{0, t, uid, 0, 0});
        EXPECT_EQ(db.GetUserById(userId)->nickname, t);
        EXPECT_EQ(db.GetUserByIdentifier(uid)->id, userId);

        Channel c;
        c.name = t;
        c.description = t;
        c.password = t;
        const int64_t channelId = db.SaveChannel(c);
        const auto stored = db.GetChannel(channelId);
        EXPECT_EQ(stored->name, t);
        EXPECT_EQ(stored->password, t);
        db.SetChannelContent(channelId, t);
        EXPECT_EQ(db.GetChannelContent(channelId), t);

        db.SetSetting(uid, t);
        EXPECT_EQ(db.GetSetting(uid, "default"), t);
        // Token, type and description all carry the text.
        db.CreatePrivilegeKey(PrivilegeKey{0, uid, t, 0, 0, false, t});
        // Consumption works on an arbitrary token string.
        EXPECT_TRUE(db.ConsumePrivilegeKey(uid));
        EXPECT_EQ(db.GetPrivilegeKey(uid)->description, t);
    }
    RawDb raw(path);
    EXPECT_EQ(raw.count("Users"), static_cast<int64_t>(texts.size()));
    // One channel per text plus channel 1 from Open.
    EXPECT_EQ(raw.count("Channels"), static_cast<int64_t>(texts.size()) + 1);
}

}  // namespace
}  // namespace Brimwell::DB
