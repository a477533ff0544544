// Channel chat, message ids and counts, withdrawal and direct messages over the wire.
#include <gtest/gtest.h>

#include "support/LoggedInServer.h"
#include "support/Wire.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

using ChatFixture = LoggedInServer;

}  // namespace

// Sender and other members alike receive the channel message; ids are consecutive starting at 1;
// text of 1 to 4096 bytes is accepted.
TEST_F(ChatFixture, TextLimitsAndConsecutiveIdsReachTheWholeChannelIncludingTheSender) {
    TestClient& a = client("a");
    TestClient& b = client("b");
    // The empty text and the 4097-byte text are sent first. They are dropped without a reply, so
    // the first chat frame each client sees is the 4096-byte one.
    for (const std::string& text : {std::string(), std::string(4097, 'x')})
        a.send(PacketWriter(kChatSend).writeString(text));
    a.send(PacketWriter(kChatSend).writeString(std::string(4096, 'y')));
    a.send(PacketWriter(kChatSend).writeString("second"));
    for (TestClient* c : {&a, &b}) {
        auto first = c->waitFor(kChatMessage);
        auto second = c->waitFor(kChatMessage);
        ASSERT_TRUE(first && second);
        // One decodes to the 4096-byte text with id 1 and two to "second" with id 2, both from a
        // in channel 1.
        const Chat one = readChat(*first), two = readChat(*second);
        EXPECT_EQ(one.text.size(), 4096u);  // the empty and the 4097-byte texts were dropped
        EXPECT_EQ(one.sender, ids["a"]);
        EXPECT_EQ(one.name, "a");
        EXPECT_EQ(one.channel, 1);
        ASSERT_TRUE(one.id && two.id);
        EXPECT_EQ(*one.id, 1u);
        EXPECT_EQ(*two.id, 2u);
    }
}

TEST_F(ChatFixture, NewsChannelsTakePostsFromAdminsOnly) {
    ChannelInfo news;
    news.name = "News";
    // Type 2 is the news type: members may join, but only admins may post.
    news.channelType = 2;
    const uint16_t newsId = addChannel(news);
    TestClient& member = client("member");
    TestClient& admin = client("admin", "key");
    for (TestClient* c : {&member, &admin}) {
        c->send(PacketWriter(kChannelJoin).writeU16(newsId).writeString(""));
        ASSERT_EQ(joinResult(*c).first, 0);
    }
    member.send(PacketWriter(kChatSend).writeString("let me post"));
    auto refused = member.waitFor(kError);
    ASSERT_TRUE(refused);
    PacketReader e = refused->reader();
    // The refusal carries code 4 and a fixed text, and it goes only to the member who posted.
    EXPECT_EQ(e.readU16(), 4);
    EXPECT_EQ(e.readString(), "Only admins can post in announcement channels.");
    admin.send(PacketWriter(kChatSend).writeString("announcement"));
    auto posted = member.waitFor(kChatMessage);
    ASSERT_TRUE(posted);
    EXPECT_EQ(readChat(*posted).text, "announcement");
    // The admin's post gets id 1, which shows that the refused post did not use up an id.
    EXPECT_EQ(readChat(*posted).id, 1u);  // the refused post took no id
}

TEST_F(ChatFixture, MessageCountIsStoredAndSurvivesARestart) {
    TestClient& a = client("a");
    TestClient& b = client("b");
    for (int i = 0; i < 3; ++i) a.send(PacketWriter(kChatSend).writeString("hi"));
    uint32_t last = 0;
    for (int i = 0; i < 3; ++i) {
        // Each post produces a count frame for channel 1 with the running total, so three posts
        // give 1, 2 and 3.
        auto count = b.waitFor(kChannelMessageCount);
        ASSERT_TRUE(count);
        PacketReader r = count->reader();
        EXPECT_EQ(r.readU16(), 1);
        last = r.readU32();
    }
    EXPECT_EQ(last, 3u);
    restart();
    // The count is read back from storage at restart, and the next post continues from it, giving
    // 4.
    EXPECT_EQ(vs->channels().find(1)->messageCount, 3u);
    TestClient& c = client("c");
    c.send(PacketWriter(kChatSend).writeString("after restart"));
    auto count = c.waitFor(kChannelMessageCount);
    ASSERT_TRUE(count);
    PacketReader r = count->reader();
    // Skips the channel id, which is 1 as checked above.
    r.readU16();
    EXPECT_EQ(r.readU32(), 4u);
}

TEST_F(ChatFixture, OnlyModeratorsWithdrawMessages) {
    TestClient& admin = client("admin", "key");
    TestClient& member = client("member");
    TestClient& mod = client("mod");
    admin.send(PacketWriter(kSetRole).writeU32(ids["mod"]).writeU8(2));
    ASSERT_TRUE(eventually([&] { return vs->findClient(ids["mod"])->info().role == 2; }));
    // A plain member's delete of id 77 is dropped silently. The moderator's delete of an id that
    // was never issued is still broadcast to everyone.
    member.send(PacketWriter(kChatDelete).writeU64(77));
    mod.send(PacketWriter(kChatDelete).writeU64(99999));  // never issued: still announced
    auto deleted = member.waitFor(kChatDeleted);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->reader().readU64(), 99999u);
    // After the moderator's announcement nothing else arrives before the sync answer, so the
    // member's own request produced no kChatDeleted.
    EXPECT_EQ(countOf(member.framesBeforeSync(), kChatDeleted), 0u);
}

TEST_F(ChatFixture, DirectMessagesGoToTheRecipientOnly) {
    TestClient& a = client("a");
    TestClient& b = client("b");
    TestClient pending;  // admitted, never logged in
    ASSERT_TRUE(pending.connect(ts->port()));
    // A client that has connected but not logged in still counts toward clientCount, so three
    // means the pending client has been admitted; it is the last in the list.
    ASSERT_TRUE(eventually([&] { return vs->clientCount() == 3; }));
    const uint32_t pendingId = vs->listClients().back()->clientId();

    // Only the fourth message reaches anyone. Sending to oneself, to an unknown id, with an empty
    // text, or to a client that has not logged in all produce nothing.
    a.send(PacketWriter(kDirectMessageSend).writeU32(ids["a"]).writeString("to myself"));
    a.send(PacketWriter(kDirectMessageSend).writeU32(4242).writeString("to nobody"));
    a.send(PacketWriter(kDirectMessageSend).writeU32(ids["b"]).writeString(""));
    a.send(PacketWriter(kDirectMessageSend).writeU32(ids["b"]).writeString("hello b"));
    a.send(PacketWriter(kDirectMessageSend).writeU32(pendingId).writeString("hello pending"));
    auto got = b.waitFor(kDirectMessage);
    ASSERT_TRUE(got);
    PacketReader r = got->reader();
    EXPECT_EQ(r.readU32(), ids["a"]);
    EXPECT_EQ(r.readString(), "a");
    EXPECT_EQ(r.readString(), "hello b");
    // The sender gets no copy of its direct message, and b gets exactly one.
    EXPECT_EQ(countOf(a.framesBeforeSync(), kDirectMessage), 0u);
    EXPECT_EQ(countOf(b.framesBeforeSync(), kDirectMessage), 0u);
    // A connection that has not logged in is written to by no one.
    EXPECT_TRUE(pending.framesBeforeHelloReply().empty());
}
