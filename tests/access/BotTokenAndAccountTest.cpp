// Bot tokens and registered accounts over the wire; the password hash against known vectors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <tuple>

#include "access/Tokens.h"
#include "support/LoggedInServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Requests the bot-token list and keeps each entry's id and name. The remaining fields (a string,
// a u32, a u8 and a u64) are read and discarded only to stay aligned with the next entry. A
// request that gets no answer yields an empty list.
std::vector<std::pair<uint64_t, std::string>> botList(TestClient& c) {
    c.send(PacketWriter(kBotTokenListRequest));
    auto f = c.waitFor(kBotTokenList);
    std::vector<std::pair<uint64_t, std::string>> out;
    if (!f) return out;
    PacketReader r = f->reader();
    // The u16 entry count comes first.
    const uint16_t n = r.readU16();
    for (uint16_t i = 0; i < n; ++i) {
        const uint64_t id = r.readU64();
        out.emplace_back(id, r.readString());
        r.readString();
        r.readU32();
        r.readU8();
        r.readU64();
    }
    return out;
}

struct LoginReply {
    uint16_t code;
    std::string token, text;
};

// Sends an account login and returns the code, token and text in the order the reply carries them.
LoginReply accountLogin(TestClient& c, const std::string& user, const std::string& password) {
    c.send(PacketWriter(kAccountLogin).writeString(user).writeString(password));
    auto f = c.waitFor(kAccountLoginResult);
    // 0xFFFF stands for "no reply", a code none of the expectations use.
    if (!f) return {0xFFFF, "", ""};
    PacketReader r = f->reader();
    const uint16_t code = r.readU16();
    std::string token = r.readString();
    return {code, token, r.readString()};
}

using Access = LoggedInServer;

}  // namespace

// Well-known SHA-256 vectors for the empty string, "abc" and the 56-byte message. The last check
// pins passwordHash to SHA-256 of the password with the fixed "Brimwell:" prefix.
TEST(Sha256, KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(passwordHash("secret"), sha256Hex("Brimwell:secret"));
}

TEST_F(Access, BotTokensCreateListAndRevoke) {
    TestClient& admin = client("admin", "key");
    struct Case {
        std::string name;
        bool ok;
    };
    // Names of 64 and 65 characters and an empty name: only the first is accepted, which puts the
    // name limit at 64.
    for (const Case& k : {Case{std::string(64, 'b'), true}, Case{std::string(65, 'b'), false}, Case{"", false}}) {
        SCOPED_TRACE(k.name.size());
        admin.send(PacketWriter(kBotTokenCreate).writeString(k.name).writeString("d").writeU32(255));
        auto f = admin.waitFor(kBotTokenCreated);
        ASSERT_TRUE(f);
        PacketReader r = f->reader();
        // The reply opens with a success byte; a refusal carries nothing after it.
        ASSERT_EQ(r.readU8(), k.ok ? 1 : 0);
        if (!k.ok) {
            EXPECT_FALSE(r.hasMore());
            continue;
        }
        r.readU64();
        EXPECT_EQ(r.readString(), k.name);
        const std::string token = r.readString();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
        EXPECT_EQ(r.readString(), "d");
        EXPECT_EQ(r.readU32(), 255u);
        // A created token is stored and can be found in the database by its own value.
        EXPECT_TRUE(ts->server().database()->GetBotToken(token));
    }
    auto list = botList(admin);
    // Only the 64-character name was created, so exactly one entry exists.
    ASSERT_EQ(list.size(), 1u);
    admin.send(PacketWriter(kBotTokenRevoke).writeU64(list[0].first));
    admin.send(PacketWriter(kBotTokenRevoke).writeU64(987654));  // unknown: logged like a real one
    // The list request follows both revokes on the same connection, so its answer already reflects
    // them.
    EXPECT_TRUE(botList(admin).empty());
    EXPECT_TRUE(ts->logs().waitFor("[VServer 1] Bot token 987654 revoked"));
}

TEST_F(Access, BotTokensNeedAnAdmin) {
    TestClient& member = client("member");
    // Each of the three requests is refused with its own text.
    const std::pair<PacketWriter, std::string> cases[] = {
        {PacketWriter(kBotTokenListRequest), "Admin role required to manage bot tokens"},
        {PacketWriter(kBotTokenCreate).writeString("b").writeString("").writeU32(0),
         "Admin role required to create bot tokens"},
        {PacketWriter(kBotTokenRevoke).writeU64(1), "Admin role required to revoke bot tokens"},
    };
    for (const auto& [request, text] : cases) {
        member.send(request);
        auto error = member.waitFor(kError);
        ASSERT_TRUE(error);
        PacketReader r = error->reader();
        // The error code is skipped; only the text is compared here.
        r.readU16();
        EXPECT_EQ(r.readString(), text);
    }
}

TEST_F(Access, RegisteringAnIdentity) {
    TestClient& c = client("c");
    c.send(PacketWriter(kAccountRegister).writeString("new-identity").writeString(""));
    std::vector<uint16_t> types;
    std::optional<Frame> result;
    // Frames are read until the result, recording their types, so the check below proves a
    // RegistrationStatus comes first with nothing else in between.
    while (auto f = c.readFrame()) {
        types.push_back(f->type);
        if (f->type == kAccountRegisterResult) {
            result = f;
            break;
        }
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{kRegistrationStatus, kAccountRegisterResult}));
    ASSERT_TRUE(result);
    PacketReader r = result->reader();
    EXPECT_EQ(r.readU16(), 0);
    EXPECT_EQ(r.readString(), "Identity registered on this server.");
    // The empty nickname given at registration is stored as "User".
    EXPECT_EQ(ts->server().database()->GetUserByIdentifier("new-identity")->nickname, "User");

    // A second registration of the same identity gets code 23, and an empty identity gets code 8.
    for (const auto& [identity, code, text] :
         {std::tuple<std::string, uint16_t, std::string>{"new-identity", 23,
                                                         "This identity is already registered on this server."},
          {"", 8, "Registration failed."}}) {
        c.send(PacketWriter(kAccountRegister).writeString(identity).writeString("nick"));
        auto f = c.readFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, kAccountRegisterResult);  // no RegistrationStatus first
        PacketReader rr = f->reader();
        EXPECT_EQ(rr.readU16(), code);
        EXPECT_EQ(rr.readString(), text);
    }
}

TEST_F(Access, AccountLoginChecksNameAndPassword) {
    DB::RegisteredUser alice;
    alice.username = "alice";
    // The account is stored directly with the hash of "Secret", so the login below goes through
    // passwordHash.
    alice.password_hash = passwordHash("Secret");
    alice.role = ROLE_MODERATOR;
    ASSERT_GT(ts->server().database()->RegisterUser(alice), 0);
    TestClient& c = client("c", "key");  // admin by key; the account lowers it
    TestClient& watcher = client("watcher");

    // "ALICE" finds the account stored as "alice": names match regardless of case, while the log
    // shows the name as typed.
    const LoginReply first = accountLogin(c, "ALICE", "Secret");
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.text, "Login successful.");
    EXPECT_TRUE(std::regex_match(first.token, std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("[VServer 1] User 'ALICE' logged in (clientId={})", ids["c"])));
    // The account's moderator role replaces the admin role the key gave, and other clients are
    // told of the change.
    EXPECT_EQ(vs->findClient(ids["c"])->info().role, ROLE_MODERATOR);
    EXPECT_TRUE(watcher.waitFor(kClientUpdated));

    const LoginReply second = accountLogin(c, "alice", "Secret");
    EXPECT_EQ(second.code, 0);
    // Each login issues a fresh token.
    EXPECT_NE(second.token, first.token);

    // The password is compared case-sensitively: "secret" fails with code 22 and no token.
    const LoginReply wrongCase = accountLogin(c, "alice", "secret");
    EXPECT_EQ(wrongCase.code, 22);
    EXPECT_EQ(wrongCase.token, "");
    EXPECT_EQ(wrongCase.text, "Wrong password.");
    // An unknown name gives code 21.
    const LoginReply unknown = accountLogin(c, "bob", "Secret");
    EXPECT_EQ(unknown.code, 21);
    EXPECT_EQ(unknown.text, "Username not found.");
}
