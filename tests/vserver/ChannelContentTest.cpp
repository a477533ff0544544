// Channel dashboards: the reaction edit on its own, then reading, replacing and reacting over
// the wire, store failures, and many clients toggling one reaction at once.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <set>
#include <thread>

#include "db/IDatabase.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "vserver/ChannelContent.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// One row of the table in EditRules: the stored document and the toggle arguments, with the
// outcome, resulting document and reactor list toggleReaction must return.
struct ReactionCase {
    const char* name;
    std::string stored;
    std::string postId;
    std::string emoji;
    uint32_t clientId;
    ReactionOutcome outcome;
    std::string document;  // expected when toggled
    // Client ids reacting with this emoji after the toggle, in list order.
    std::vector<uint32_t> reactors;
};

}  // namespace

TEST(ReactionToggle, EditRules) {
    // Smallest document with one matchable post, reused by the cases that only vary the arguments.
    const std::string walk = R"({"posts":[{"id":"a"}]})";
    // Cases that leave the document as it is expect an empty `document` and no reactors; only
    // Toggled carries a new document.
    const ReactionCase cases[] = {
        {"first reaction adds the id",
         walk,
         "a",
         "x",
         5,
         ReactionOutcome::Toggled,
         R"({"posts":[{"id":"a","reactions":{"x":[5]}}]})",
         {5}},
        {"second reaction removes the emptied emoji and keeps the object",
         R"({"posts":[{"id":"a","reactions":{"x":[5]}}]})",
         "a",
         "x",
         5,
         ReactionOutcome::Toggled,
         R"({"posts":[{"id":"a","reactions":{}}]})",
         {}},
        {"other members keep their order and form",
         "{ \"z\" : 1, \"posts\": [ {\"title\":\"t\", \"id\":\"a\"} ], \"b\": [1.5, \"s\", null] }",
         "a",
         "x",
         9,
         ReactionOutcome::Toggled,
         R"({"z":1,"posts":[{"title":"t","id":"a","reactions":{"x":[9]}}],"b":[1.5,"s",null]})",
         {9}},
        {"only the first matching post",
         R"({"posts":[7,{"id":"b"},{"id":"a"},{"id":"a"}]})",
         "a",
         "x",
         1,
         ReactionOutcome::Toggled,
         R"({"posts":[7,{"id":"b"},{"id":"a","reactions":{"x":[1]}},{"id":"a"}]})",
         {1}},
        {"first equal integer removed, non-integers skipped in the list",
         R"({"posts":[{"id":"a","reactions":{"x":[5,"5",7.0,-1,5,4294967296],"y":[2]}}]})",
         "a",
         "x",
         5,
         ReactionOutcome::Toggled,
         R"({"posts":[{"id":"a","reactions":{"x":["5",7.0,-1,5,4294967296],"y":[2]}}]})",
         {4294967295u, 5, 0}},
        {"reactions that are not an object are replaced",
         R"({"posts":[{"id":"a","reactions":[1]}]})",
         "a",
         "x",
         3,
         ReactionOutcome::Toggled,
         R"({"posts":[{"id":"a","reactions":{"x":[3]}}]})",
         {3}},
        {"an emoji entry that is not an array is replaced",
         R"({"posts":[{"id":"a","reactions":{"x":"no"}}]})",
         "a",
         "x",
         3,
         ReactionOutcome::Toggled,
         R"({"posts":[{"id":"a","reactions":{"x":[3]}}]})",
         {3}},
        {"32-byte emoji",
         walk,
         "a",
         std::string(32, 'e'),
         2,
         ReactionOutcome::Toggled,
         R"({"posts":[{"id":"a","reactions":{")" + std::string(32, 'e') + R"(":[2]}}]})",
         {2}},
        {"33-byte emoji", walk, "a", std::string(33, 'e'), 2, ReactionOutcome::Unchanged, "", {}},
        {"empty emoji", walk, "a", "", 2, ReactionOutcome::Unchanged, "", {}},
        {"empty post id never matches a post without id",
         R"({"posts":[{}]})",
         "",
         "x",
         2,
         ReactionOutcome::Unchanged,
         "",
         {}},
        {"missing post", walk, "b", "x", 5, ReactionOutcome::Unchanged, "", {}},
        {"no posts", R"({"title":"t"})", "a", "x", 5, ReactionOutcome::Unchanged, "", {}},
        {"posts not an array", R"({"posts":{"id":"a"}})", "a", "x", 5, ReactionOutcome::Unchanged, "", {}},
        {"document not an object", R"([{"id":"a"}])", "a", "x", 5, ReactionOutcome::Unchanged, "", {}},
        {"no document", "", "a", "x", 5, ReactionOutcome::Unchanged, "", {}},
        {"not JSON", R"({"posts":[)", "a", "x", 5, ReactionOutcome::Unreadable, "", {}},
        {"a post id that is not a string",
         R"({"posts":[{"id":7},{"id":"a"}]})",
         "a",
         "x",
         5,
         ReactionOutcome::Unreadable,
         "",
         {}},
        {"nesting too deep to serialise safely",
         R"({"posts":[{"id":"a"}],"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "a",
         "x",
         5,
         ReactionOutcome::Unreadable,
         "",
         {}},
        {"brackets inside strings do not count",
         R"({"posts":[{"id":"a","t":")" + std::string(600, '[') + R"("}]})",
         "a",
         "x",
         5,
         ReactionOutcome::Toggled,
         R"({"posts":[{"id":"a","t":")" + std::string(600, '[') + R"(","reactions":{"x":[5]}}]})",
         {5}},
        {"an emoji that is not UTF-8 cannot be stored", walk, "a", "\xff", 5, ReactionOutcome::Unwritable, "", {}},
    };
    for (const ReactionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A pure function of its arguments, so the rules are checked here without a server or
        // database.
        const ReactionEdit edit = toggleReaction(c.stored, c.postId, c.emoji, c.clientId);
        EXPECT_EQ(edit.outcome, c.outcome);
        EXPECT_EQ(edit.document, c.document);
        EXPECT_EQ(edit.reactors, c.reactors);
        // An error text is present exactly for Unreadable and Unwritable; Unchanged and Toggled
        // carry none.
        EXPECT_EQ(edit.error.empty(), c.outcome == ReactionOutcome::Unchanged || c.outcome == ReactionOutcome::Toggled);
    }
}

namespace {

// Starts a server per test, with the virtual server 1 and its database at hand for reading and
// seeding channel content directly.
class ChannelContentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ts.start());
        vs = ts.server().findVirtualServer(1);
        ASSERT_TRUE(vs);
        db = vs->database();
        ASSERT_TRUE(db);
        // Stores a user named "mod" with the identity string that login("mod",
        // "moderator-identity") later presents; the tests rely on that login being allowed to edit
        // channel content.
        db->SaveUser({0, "mod", "moderator-identity", 0, 2});
    }

    // Clients and ids grow together, so ids[k] is the id of the k-th login in the test; a failed
    // login records 0 and only flags the test.
    TestClient& login(const std::string& nickname, const std::string& identity = "") {
        clients.push_back(std::make_unique<TestClient>());
        ids.push_back(clients.back()->login(ts.port(), nickname, "", identity));
        EXPECT_NE(ids.back(), 0u) << nickname;
        return *clients.back();
    }

    // Payload of a reaction request: u16 channel, then the post id and the emoji as strings.
    static PacketWriter reaction(uint16_t channel, const std::string& post, const std::string& emoji) {
        PacketWriter w(kChannelReaction);
        w.writeU16(channel).writeString(post).writeString(emoji);
        return w;
    }

    static PacketWriter update(uint16_t channel, const std::string& document) {
        PacketWriter w(kChannelContentUpdate);
        w.writeU16(channel).writeString(document);
        return w;
    }

    struct ReactionUpdate {
        uint16_t channel = 0;
        std::string post, emoji;
        std::vector<uint32_t> ids;
    };

    // Waits for the next reaction broadcast and decodes it; nullopt when none arrives.
    static std::optional<ReactionUpdate> nextReactionUpdate(TestClient& c) {
        auto f = c.waitFor(kChannelReactionUpdate);
        if (!f) return std::nullopt;
        PacketReader r = f->reader();
        ReactionUpdate u;
        u.channel = r.readU16();
        u.post = r.readString();
        u.emoji = r.readString();
        const uint32_t n = r.readU32();
        // The count is sent twice, as u32 and again as u16, and the two must agree for counts that
        // fit 16 bits.
        EXPECT_EQ(r.readU16(), static_cast<uint16_t>(n));
        for (uint32_t i = 0; i < n; ++i) u.ids.push_back(r.readU32());
        // No bytes may follow the ids, which pins the frame's exact length.
        EXPECT_FALSE(r.hasMore());
        return u;
    }

    std::string stored(uint16_t channel = 1) { return db->GetChannelContent(channel).value_or("<none>"); }

    // Members are destroyed in reverse order, so the clients close before the database handles
    // drop and the server stops.
    TestServer ts;
    std::shared_ptr<VirtualServer> vs;
    std::shared_ptr<DB::IDatabase> db;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<uint32_t> ids;
};

}  // namespace

TEST_F(ChannelContentFixture, RequestAnswersTheStoredDocumentOrAnEmptyString) {
    TestClient& c = login("reader");
    // No answer comes for an unknown channel: the first ChannelContent frame received below
    // carries channel 1.
    ASSERT_TRUE(c.send(PacketWriter(kChannelContentRequest).writeU16(77)));  // no such channel: no answer
    ASSERT_TRUE(c.send(PacketWriter(kChannelContentRequest).writeU16(1)));
    auto f = c.waitFor(kChannelContent);
    ASSERT_TRUE(f);
    PacketReader r = f->reader();
    EXPECT_EQ(r.readU16(), 1);
    // A channel without stored content is answered with an empty string, not silence.
    EXPECT_EQ(r.readString(), "");

    // The stored text is returned without any parsing, so even non-JSON content comes back
    // unchanged.
    db->SetChannelContent(1, "not even JSON");  // handed out as stored
    ASSERT_TRUE(c.send(PacketWriter(kChannelContentRequest).writeU16(1)));
    f = c.waitFor(kChannelContent);
    ASSERT_TRUE(f);
    r = f->reader();
    EXPECT_EQ(r.readU16(), 1);
    EXPECT_EQ(r.readString(), "not even JSON");
}

TEST_F(ChannelContentFixture, MembersAreRefusedModeratorsStoreAndEveryoneHears) {
    TestClient& member = login("member");
    TestClient& mod = login("mod", "moderator-identity");
    ASSERT_TRUE(member.send(update(1, R"({"by":"member"})")));
    // The member is refused and the refusal is logged with its client id; nothing is stored.
    ASSERT_TRUE(
        ts.logs().waitFor(fmt::format("[VServer 1] Client {} denied: EDIT_CHANNELS (channel content)", ids[0])));
    EXPECT_EQ(stored(), "<none>");

    // Malformed JSON on purpose: an update is stored and broadcast exactly as sent.
    const std::string document = R"({ "posts": [ ] ,"kept":"as sent" )";  // not validated
    ASSERT_TRUE(mod.send(update(1, document)));
    // The sender hears its own update too, and the member's refused update produced no frame
    // before this one.
    for (TestClient* c : {&member, &mod}) {
        auto f = c->waitFor(kChannelContent);  // the first ChannelContent anyone sees is the moderator's
        ASSERT_TRUE(f);
        PacketReader r = f->reader();
        EXPECT_EQ(r.readU16(), 1);
        EXPECT_EQ(r.readString(), document);
    }
    EXPECT_EQ(stored(), document);
}

TEST_F(ChannelContentFixture, ReactionWalkThroughAndTheWireForm) {
    TestClient& a = login("a");
    TestClient& b = login("b");
    TestClient& c = login("c");
    db->SetChannelContent(1, R"({"posts":[{"id":"a"}]})");

    // The first toggle adds the reactor, and all three clients, the sender included, receive the
    // same update.
    ASSERT_TRUE(a.send(reaction(1, "a", "x")));
    for (TestClient* client : {&a, &b, &c}) {
        auto u = nextReactionUpdate(*client);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->channel, 1);
        EXPECT_EQ(u->post, "a");
        EXPECT_EQ(u->emoji, "x");
        EXPECT_EQ(u->ids, std::vector<uint32_t>{ids[0]});
    }
    // The doubled braces are fmt escapes; the stored document is compact JSON with the new
    // reactions object appended to the post.
    EXPECT_EQ(stored(), fmt::format(R"({{"posts":[{{"id":"a","reactions":{{"x":[{}]}}}}]}})", ids[0]));

    ASSERT_TRUE(a.send(reaction(1, "a", "x")));
    auto u = nextReactionUpdate(b);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->ids.empty());
    // Removing the last reactor leaves an empty reactions object, matching the EditRules case.
    EXPECT_EQ(stored(), R"({"posts":[{"id":"a","reactions":{}}]})");

    // Three reactors: after the two strings, u32 3, u16 3, then the ids in reaction order.
    std::optional<Frame> f;
    // Waiting for b's copy after each send ensures each toggle is handled before the next client
    // sends, so the ids list in the order c, a, b.
    for (TestClient* client : {&c, &a, &b}) {
        ASSERT_TRUE(client->send(reaction(1, "a", "x")));
        f = b.waitFor(kChannelReactionUpdate);  // each one is handled before the next is sent
        ASSERT_TRUE(f);
    }
    PacketWriter expected(kChannelReactionUpdate);
    // Channel, post and emoji, then the count as u32 and as u16, then each id; the whole payload
    // is compared byte for byte.
    expected.writeU16(1).writeString("a").writeString("x").writeU32(3).writeU16(3);
    for (uint32_t id : {ids[2], ids[0], ids[1]}) expected.writeU32(id);
    EXPECT_EQ(f->payload, expected.payload());
}

TEST_F(ChannelContentFixture, ReactionsThatChangeNothingSendNothing) {
    TestClient& a = login("a");
    TestClient& observer = login("observer");
    const std::string onePost = R"({"posts":[{"id":"a"}]})";
    struct Case {
        const char* name;
        std::string document;
        PacketWriter request;
    };
    // Each case keeps the stored document unchanged and must broadcast nothing.
    const Case cases[] = {
        {"missing post", onePost, reaction(1, "zzz", "x")},
        {"no posts array", R"({"title":"no posts"})", reaction(1, "a", "x")},
        {"unparsable document", R"({"posts":[{"id":"a"})", reaction(1, "a", "x")},
        {"post id that is not a string", R"({"posts":[{"id":1},{"id":"a"}]})", reaction(1, "a", "x")},
        {"33-byte emoji", onePost, reaction(1, "a", std::string(33, 'e'))},
        {"empty post id", onePost, reaction(1, "", "x")},
        {"no such channel", onePost, reaction(99, "a", "x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db->SetChannelContent(1, c.document);
        ASSERT_TRUE(a.send(c.request));
        // Requests of one connection are handled in order: once this answer is here, the
        // reaction has been handled.
        ASSERT_TRUE(a.send(PacketWriter(kChannelContentRequest).writeU16(1)));
        std::optional<Frame> f;
        while ((f = a.readFrame()) && f->type != kChannelContent) EXPECT_NE(f->type, kChannelReactionUpdate);
        ASSERT_TRUE(f);
        // The store was not touched either.
        EXPECT_EQ(stored(), c.document);
    }
    // Only the unparsable document and the non-string post id log a parse failure; the other cases
    // are refused without one.
    EXPECT_EQ(ts.logs().count("[ChannelReaction] Failed to parse content for channel 1: "), 2u);

    db->SetChannelContent(1, onePost);
    // A real reaction afterwards shows the connection still works, and the observer's first
    // reaction update is this one, so no earlier case reached it.
    ASSERT_TRUE(a.send(reaction(1, "a", "real")));
    auto u = nextReactionUpdate(observer);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->emoji, "real");
}

TEST_F(ChannelContentFixture, StoreFailuresAndOversizedDocuments) {
    TestClient& observer = login("observer");
    const std::string document = R"({"posts":[{"id":"a"}]})";
    db->SetChannelContent(1, document);

    // Refuse every write to the table behind the server's back.
    sqlite3* raw = nullptr;
    // Opens the server's own database file directly so the trigger lands in the table the server
    // uses.
    ASSERT_EQ(sqlite3_open(ts.dir().file("data/server.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse_insert BEFORE INSERT ON ChannelContent "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    // Client 5 is not a logged-in client; the toggle is called directly and reports false because
    // persisting failed.
    EXPECT_FALSE(vs->toggleChannelReaction(5, 1, "a", "x"));
    EXPECT_TRUE(ts.logs().waitFor("[ChannelReaction] Persist failed for channel 1 post a: "));
    // A direct content update with client 0 fails the same way, and the stored document stays as
    // seeded.
    EXPECT_FALSE(vs->updateChannelContent(0, 1, "{}"));
    EXPECT_TRUE(ts.logs().waitFor("[ChannelContent] SetChannelContent(1) failed: "));
    EXPECT_EQ(stored(), document);

    // 65536 bytes is one more than the 65535 allowed, so the update is rejected before any store
    // attempt.
    EXPECT_FALSE(vs->updateChannelContent(0, 1, std::string(65536, ' ')));
    EXPECT_TRUE(ts.logs().waitFor("[ChannelContent] Update for channel 1 rejected: 65536 bytes > 65535 max"));
    EXPECT_EQ(stored(), document);

    // Nothing of the above reached a client: the next content frame is this request's answer.
    ASSERT_TRUE(observer.send(PacketWriter(kChannelContentRequest).writeU16(1)));
    std::optional<Frame> f;
    while ((f = observer.readFrame()) && f->type != kChannelContent) EXPECT_NE(f->type, kChannelReactionUpdate);
    ASSERT_TRUE(f);
    PacketReader r = f->reader();
    r.readU16();
    // The document returned is still the one seeded before the failures.
    EXPECT_EQ(r.readString(), document);
}

TEST_F(ChannelContentFixture, ConcurrentTogglesLoseNone) {
    // Client i toggles i + 3 times: odd counts end reacting, even counts do not.
    constexpr int kClients = 6;
    std::vector<TestClient*> reactors;
    // Logins happen before any thread starts, so ids[0..5] belong to reactors[0..5].
    for (int i = 0; i < kClients; ++i) reactors.push_back(&login("r" + std::to_string(i)));
    TestClient& mod = login("mod", "moderator-identity");
    db->SetChannelContent(1, R"({"posts":[{"id":"a"},{"id":"b"}]})");

    // Counts 3..8 total 33 updates; the odd counts 3, 5, 7 (i = 0, 2, 4) leave those clients
    // reacting.
    int expectedUpdates = 0;
    std::set<uint32_t> expected;
    for (int i = 0; i < kClients; ++i) {
        expectedUpdates += i + 3;
        if ((i + 3) % 2 == 1) expected.insert(ids[static_cast<size_t>(i)]);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // Each thread sends on its own client only, so the sockets are never shared while the
        // toggles race on the server.
        threads.emplace_back([&, i] {
            for (int k = 0; k < i + 3; ++k) reactors[static_cast<size_t>(i)]->send(reaction(1, "a", "x"));
        });
    }
    for (auto& t : threads) t.join();
    // One broadcast per toggle: all 33 must reach the moderator, and that also waits until every
    // toggle has been handled.
    for (int seen = 0; seen < expectedUpdates; ++seen) ASSERT_TRUE(mod.waitFor(kChannelReactionUpdate)) << seen;

    // posts[0] is post "a"; the set compares membership only, since concurrent toggles fix no
    // order.
    const auto doc = nlohmann::json::parse(stored());
    std::set<uint32_t> actual;
    for (const auto& id : doc["posts"][0]["reactions"]["x"]) actual.insert(id.get<uint32_t>());
    EXPECT_EQ(actual, expected);
}
