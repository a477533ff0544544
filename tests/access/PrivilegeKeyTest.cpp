// Privilege keys: the start-up bootstrap and box, redemption (also racing), creation, listing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <thread>

#include "access/PrivilegeKeyManager.h"
#include "access/Tokens.h"
#include "db/SqliteDatabase.h"
#include "support/LoggedInServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Standard output without the log lines, which go there too.
std::string withoutLogLines(const std::string& out) {
    // Drops every line that starts with "[20", the prefix the log lines carry. The "[AUTH]" lines
    // start differently and are kept. A last line without a newline is kept whole.
    std::string kept;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // end points past the newline, or at the string's end when none is left.
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(pos, 3, "[20") != 0) kept.append(out, pos, end - pos);
        pos = end;
    }
    return kept;
}

// Returns the first serveradmin key the query returns with its flag set to true, or an empty
// string when there is none.
std::string unusedServerAdminKey(DB::IDatabase& db) {
    const auto keys = db.GetPrivilegeKeysByType("serveradmin", true);
    return keys.empty() ? std::string() : keys.front().token;
}

struct ListedKey {
    std::string token;
    uint8_t level;
    std::string description;
};

// Reads the list reply: a u16 count, then each key's token, level and description, plus one more
// string that is skipped.
std::vector<ListedKey> readKeyList(const Frame& f) {
    PacketReader r = f.reader();
    std::vector<ListedKey> out(r.readU16());
    for (auto& k : out) {
        k.token = r.readString();
        k.level = r.readU8();
        k.description = r.readString();
        r.readString();
    }
    return out;
}

using Keys = LoggedInServer;

}  // namespace

TEST(PrivilegeKeyManager, BootstrapPrintsTheBoxAndReprintsUntilRedeemed) {
    TempDir dir;
    auto db = std::make_shared<DB::SqliteDatabase>(dir.file("keys.db"));
    db->Open();
    PrivilegeKeyManager keys(db);

    ::testing::internal::CaptureStdout();
    // On an empty database the first call generates the key and prints the box.
    keys.ensureServerAdminKey();
    const std::string first = withoutLogLines(::testing::internal::GetCapturedStdout());
    const std::string token = unusedServerAdminKey(*db);
    // Five groups of five characters joined by dashes, 29 characters in all, from an alphabet
    // without I, O, 0 and 1.
    EXPECT_TRUE(std::regex_match(token, std::regex("([A-HJ-NP-Z2-9]{5}-){4}[A-HJ-NP-Z2-9]{5}")));
    // The rule is 50 repeats of one three-byte sequence.
    const std::string rule = [] {
        std::string r;
        for (int i = 0; i < 50; ++i) r += "\xE2\x95\x90";
        return r;
    }();
    // The token row pads the 29-character token with 48 - 29 = 19 spaces, so it lines up with the
    // other rows.
    const std::string box = "\n  \xE2\x95\x94" + rule +
                            "\xE2\x95\x97\n"
                            "  \xE2\x95\x91           SERVER ADMIN PRIVILEGE KEY              \xE2\x95\x91\n"
                            "  \xE2\x95\xA0" +
                            rule +
                            "\xE2\x95\xA3\n"
                            "  \xE2\x95\x91  " +
                            token + std::string(48 - 29, ' ') +
                            "\xE2\x95\x91\n"
                            "  \xE2\x95\xA0" +
                            rule +
                            "\xE2\x95\xA3\n"
                            "  \xE2\x95\x91  Use in the client:                              \xE2\x95\x91\n"
                            "  \xE2\x95\x91  Permissions  \xE2\x86\x92  Use Privilege Key               \xE2\x95\x91\n"
                            "  \xE2\x95\x91  This key can only be used ONCE.                 \xE2\x95\x91\n"
                            "  \xE2\x95\x9A" +
                            rule + "\xE2\x95\x9D\n\n";
    // The whole output is compared, log lines aside: two [AUTH] lines, then the box.
    EXPECT_EQ(first,
              "[AUTH] Checking database for existing ServerAdmin privilege key\xE2\x80\xA6\n"
              "[AUTH] No ServerAdmin privilege key found in database. Generating first key.\n" +
                  box);

    ::testing::internal::CaptureStdout();
    // While the key is unused, a second call skips generation and reprints the same token.
    keys.ensureServerAdminKey();
    const std::string second = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(second.find("already exists in database \xE2\x80\x93 skipping generation."), std::string::npos);
    EXPECT_NE(second.find("SERVER ADMIN KEY (already in database, reprint)"), std::string::npos);
    EXPECT_NE(second.find(token), std::string::npos);

    ::testing::internal::CaptureStdout();
    // The second redemption of the same token fails and is logged as rejected. Once the key is
    // used, ensureServerAdminKey generates a different one.
    EXPECT_TRUE(keys.redeemKey(token, 0, "someone"));
    EXPECT_FALSE(keys.redeemKey(token, 0, "again"));
    keys.ensureServerAdminKey();
    const std::string third = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(third.find("[AUTH] REJECTED \xE2\x80\x93 invalid or already-used token."), std::string::npos);
    EXPECT_NE(third.find("All previous ServerAdmin keys have been redeemed. Generating a new one."), std::string::npos);
    const std::string replacement = unusedServerAdminKey(*db);
    EXPECT_FALSE(replacement.empty());
    EXPECT_NE(replacement, token);
}

TEST_F(Keys, RedeemingRaisesToOwnerOnceAndSurvivesAReconnect) {
    // This is the start-up key the fixture's server created.
    const std::string token = unusedServerAdminKey(*ts->server().database());
    ASSERT_FALSE(token.empty());
    TestClient& a = client("a", "", "identity-a");
    TestClient& b = client("b");
    // redeem answers with the pair of success flag and reply text.
    EXPECT_EQ(redeem(a, token), std::make_pair(true, std::string("Privilege key accepted. Role updated.")));
    auto updated = b.waitFor(kClientUpdated);  // everyone sees the new role
    ASSERT_TRUE(updated);
    // A reused key and a string that is no key at all get the same text.
    EXPECT_EQ(redeem(b, token), std::make_pair(false, std::string("Invalid or already-used key.")));
    EXPECT_EQ(redeem(b, "not-a-key"), std::make_pair(false, std::string("Invalid or already-used key.")));
    EXPECT_EQ(vs->findClient(ids["a"])->info().role, ROLE_OWNER);
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Client {} (a) used privilege key: accepted", ids["a"])));

    // The identity was registered on the fly and the role stored for it.
    const auto user = ts->server().database()->GetUserByIdentifier("identity-a");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->role, ROLE_OWNER);
    EXPECT_EQ(ts->server().database()->GetUserServerGroups(user->id).size(), 1u);
    a.close();
    TestClient again;
    // The chained conditions yield nullopt if connect or hello fails. On success, the owner role
    // comes back from the database for the same identity.
    auto reply = (again.connect(ts->port()) && again.hello()) ? again.auth("a2", "", "identity-a") : std::nullopt;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->role, ROLE_OWNER);
}

TEST_F(Keys, ClientWithoutIdentityIsOwnerForThisConnectionOnly) {
    // A client without an identity gets the owner role, but nothing is stored for it, so the next
    // client without an identity is a plain member.
    const auto key = vs->createPrivilegeKey(2, "mod key");
    TestClient& c = client("anon");
    EXPECT_TRUE(redeem(c, key.token).first);
    EXPECT_EQ(vs->findClient(ids["anon"])->info().role, ROLE_OWNER);
    c.close();
    TestClient& next = client("anon2");
    (void)next;
    EXPECT_EQ(vs->findClient(ids["anon2"])->info().role, ROLE_MEMBER);
}

TEST_F(Keys, RacingRedemptionsOfOneKeyGiveExactlyOneOwner) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const auto key = vs->createPrivilegeKey(7, "race");
        TestClient& a = client("ra" + std::to_string(round));
        TestClient& b = client("rb" + std::to_string(round));
        // The frame is built once and written raw from two threads at once. In each of ten rounds,
        // exactly one of the two results may be true.
        const auto frame = PacketWriter(kPrivilegeKeyRedeem).writeString(key.token).build();
        std::thread t([&] { a.sendRaw(frame); });
        b.sendRaw(frame);
        t.join();
        auto ra = a.waitFor(kPrivilegeKeyResult), rb = b.waitFor(kPrivilegeKeyResult);
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ(int(ra->reader().readBool()) + int(rb->reader().readBool()), 1);
    }
}

TEST_F(Keys, RoleIndexChoosesTheGroupAndTheListShowsLevels) {
    TestClient& admin = client("admin", "key");
    // Creates a key with role index 1 and a description. The reply carries a success byte, the
    // token and the level, and a fresh list follows.
    admin.send(PacketWriter(kPrivilegeKeyCreate).writeU8(1).writeString("for members"));
    auto created = admin.waitFor(kPrivilegeKeyResult);
    ASSERT_TRUE(created);
    PacketReader r = created->reader();
    EXPECT_EQ(r.readU8(), 1);
    const std::string memberToken = r.readString();
    EXPECT_EQ(r.readU8(), 1);
    EXPECT_TRUE(std::regex_match(memberToken, std::regex("[0-9a-f]{64}")));
    ASSERT_TRUE(admin.waitFor(kPrivilegeKeyList));
    // The log shows enough of a new key to tell it apart, never the key.
    EXPECT_TRUE(ts->logs().waitFor(
        fmt::format("Client {} (admin) created privilege key token={}...", ids["admin"], memberToken.substr(0, 5))));
    EXPECT_EQ(ts->logs().count(memberToken), 0u);

    admin.send(PacketWriter(kPrivilegeKeyCreate).writeU8(7));  // no description: empty
    ASSERT_TRUE(admin.waitFor(kPrivilegeKeyResult));
    auto list = admin.waitFor(kPrivilegeKeyList);
    ASSERT_TRUE(list);
    const auto keys = readKeyList(*list);
    ASSERT_GE(keys.size(), 3u);  // newest first: the role-7 key, the member key, the start-up key
    // Role index 7 becomes level 3 and is stored with type "serveradmin"; index 1 became level 1.
    EXPECT_EQ(keys[0].level, 3);
    EXPECT_EQ(keys[0].description, "");
    EXPECT_EQ(keys[1].token, memberToken);
    EXPECT_EQ(keys[1].level, 1);  // group 'Member' has a priority between 10 and 49
    const auto stored = ts->server().database()->GetPrivilegeKey(keys[0].token);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, "serveradmin");

    // Redeeming the member key joins 'Member' and still gives role 4.
    TestClient& user = client("user", "", "user-identity");
    EXPECT_TRUE(redeem(user, memberToken).first);
    EXPECT_EQ(vs->findClient(ids["user"])->info().role, ROLE_OWNER);
    const auto db = ts->server().database();
    const auto groups = db->GetUserServerGroups(db->GetUserByIdentifier("user-identity")->id);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(db->GetServerGroup(groups[0])->name, "Member");

    // Revoking: the key becomes used; an unknown token changes nothing; both answer the list.
    admin.send(PacketWriter(kPrivilegeKeyRevoke).writeString(keys[0].token));
    ASSERT_TRUE(admin.waitFor(kPrivilegeKeyList));
    // A revoked key stays in the database, marked used.
    EXPECT_TRUE(db->GetPrivilegeKey(keys[0].token)->used);
    admin.send(PacketWriter(kPrivilegeKeyRevoke).writeString("unknown"));
    EXPECT_TRUE(admin.waitFor(kPrivilegeKeyList));
}

TEST_F(Keys, MembersAreRefusedWithEachText) {
    TestClient& member = client("member");
    // Each refusal carries code 4 and the text naming the action refused.
    const std::pair<PacketWriter, std::string> cases[] = {
        {PacketWriter(kPrivilegeKeyCreate).writeU8(1), "Admin role required to create privilege keys"},
        {PacketWriter(kPrivilegeKeyRevoke).writeString("x"), "Admin role required to revoke privilege keys"},
        {PacketWriter(kPrivilegeKeyListRequest), "Admin role required to manage privilege keys"},
    };
    for (const auto& [request, text] : cases) {
        member.send(request);
        auto error = member.waitFor(kError);
        ASSERT_TRUE(error);
        PacketReader r = error->reader();
        EXPECT_EQ(r.readU16(), 4);
        EXPECT_EQ(r.readString(), text);
    }
}
