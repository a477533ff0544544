// What a hostile moderator or client may store can never be a frame the server cannot build:
// over-long channel fields and texts are refused or cut, an over-long row of an older file is
// loaded cut, and an error on one connection's completion ends only that connection.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "db/IDatabase.h"
#include "support/LoggedInServer.h"
#include "support/Wire.h"
#include "vserver/Limits.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

PacketWriter channelFields(uint16_t type, std::optional<uint16_t> id, const std::string& description,
                           const std::string& iconUrl) {
    PacketWriter w(type);
    if (id) w.writeU16(*id);
    w.writeU16(0)
        .writeString(id == 1 ? "Lobby" : "made")
        .writeString(description)
        .writeString("")
        .writeU16(0)
        .writeU8(0)
        .writeBool(false)
        .writeU8(0)
        .writeBool(false);
    w.writeU8(0).writeU8(0).writeU8(0).writeString(iconUrl).writeString("").writeString("");
    return w;
}

std::vector<ChannelInfo> channelListIn(const std::vector<Frame>& frames) {
    std::vector<ChannelInfo> list;
    for (const Frame& f : frames) {
        if (f.type != kChannelList) continue;
        PacketReader r = f.reader();
        list = readChannelList(r);
    }
    return list;
}

class HostileClient : public LoggedInServer {};

}  // namespace

TEST_F(HostileClient, AChannelTooLargeToSendIsRefusedAndTheServerServesOn) {
    TestClient& admin = client("admin", "key");
    TestClient& moderator = client("moderator");
    admin.send(PacketWriter(kSetRole).writeU32(ids["moderator"]).writeU8(ROLE_MODERATOR));
    ASSERT_TRUE(eventually([&] { return vs->findClient(ids["moderator"])->info().role == ROLE_MODERATOR; }));
    moderator.framesBeforeSync();
    const std::string lobbyDescription = vs->channels().find(1)->description;

    // The sequence that once stored an unsendable Lobby: a full-length description and a URL.
    const std::string huge(0xFFFF, 'd');
    moderator.send(channelFields(kChannelUpdate, 1, huge, "x"));
    EXPECT_EQ(errorTextsOf(moderator.framesBeforeSync()), std::vector<std::string>{"Cannot update channel"});
    EXPECT_TRUE(ts->logs().waitFor("[VServer 1] Channel update refused: description is 65535 bytes (max 8192)"));
    admin.send(channelFields(kChannelCreate, std::nullopt, huge, "x"));
    EXPECT_EQ(errorTextsOf(admin.framesBeforeSync()), std::vector<std::string>{"Cannot create channel"});
    EXPECT_TRUE(ts->logs().waitFor("[VServer 1] Channel create refused: description is 65535 bytes (max 8192)"));
    EXPECT_EQ(vs->channels().find(1)->description, lobbyDescription);
    EXPECT_EQ(vs->channels().list().size(), 1u);

    // At the caps the update goes through and every client can read the list.
    const std::string description(kMaxChannelDescription, 'd'), url(kMaxChannelUrl, 'u');
    moderator.send(channelFields(kChannelUpdate, 1, description, url));
    const auto list = channelListIn(moderator.framesBeforeSync());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].description, description);
    EXPECT_EQ(list[0].iconUrl, url);

    // Leaving and joining broadcast the list; a newcomer logs in and the others are served.
    moderator.close();
    ASSERT_TRUE(eventually([&] { return vs->clientCount() == 1; }));
    TestClient& newcomer = client("newcomer");
    EXPECT_EQ(newcomer.burst.empty(), false);
    EXPECT_EQ(channelListIn(admin.framesBeforeSync()).size(), 1u);
}

TEST_F(HostileClient, ClientTextsAreCapped) {
    TestClient& watcher = client("watcher");
    TestClient verbose;
    ASSERT_TRUE(verbose.connect(ts->port()));
    ASSERT_TRUE(verbose.hello());
    const auto reply = verbose.auth("verbose", "", "", {std::string(kMaxAuthExtra + 100, 'a'), "short"});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 0);
    auto joined = watcher.waitFor(kClientJoined);
    ASSERT_TRUE(joined);
    PacketReader r = joined->reader();
    const ClientInfo info = readClientInfo(r);
    EXPECT_EQ(info.authExtra1, std::string(kMaxAuthExtra, 'a'));
    EXPECT_EQ(info.authExtra2, "short");
    EXPECT_TRUE(
        ts->logs().waitFor(fmt::format("Client {}: login strings of 612 and 5 bytes cut to 512", info.clientId)));

    // A profile text over its cap is refused without an announcement; one at the cap is sent.
    verbose.framesBeforeSync();
    verbose.send(PacketWriter(kClientProfileText).writeString(std::string(kMaxProfileText + 1, 'p')));
    for (const Frame& f : verbose.framesBeforeSync()) EXPECT_NE(f.type, kClientProfileText);
    EXPECT_TRUE(ts->logs().waitFor("profile text of 1025 bytes refused (max 1024)"));
    verbose.send(PacketWriter(kClientProfileText).writeString(std::string(kMaxProfileText, 'p')));
    EXPECT_TRUE(watcher.waitFor(kClientProfileText));
}

TEST_F(HostileClient, AReactionThatWouldOutgrowAFrameIsRefused) {
    TestClient& member = client("member");
    const std::string head = R"({"posts":[{"id":"a","pad":")", tail = R"("}]})";
    const std::string document = head + std::string(0xFFFF - head.size() - tail.size() - 4, 'x') + tail;
    ts->server().database()->SetChannelContent(1, document);
    member.framesBeforeSync();

    member.send(PacketWriter(kChannelReaction).writeU16(1).writeString("a").writeString("x"));
    const auto frames = member.framesBeforeSync();
    for (const Frame& f : frames) EXPECT_NE(f.type, kChannelReactionUpdate);
    EXPECT_TRUE(ts->logs().waitFor("[ChannelContent] Update for channel 1 rejected: "));
    EXPECT_EQ(ts->server().database()->GetChannelContent(1), document);
}

TEST_F(HostileClient, AnOverlongRowOfAnOlderFileIsLoadedCut) {
    // An older server stored what no frame can carry; a multi-byte character straddles the cap.
    DB::Channel row;
    row.name = "old";
    row.description = std::string(kMaxChannelDescription - 1, 'a') + "\xE2\x82\xAC" + std::string(60000, 'b');
    row.icon_url = "x";
    row.banner_url = std::string(0xFFFF, 'u');
    const int64_t id = ts->server().database()->SaveChannel(row);
    ASSERT_GT(id, 1);

    restart();
    EXPECT_TRUE(ts->logs().waitFor(
        fmt::format("[VServer 1] Channel {} ('old') exceeds the field limits; loaded cut to fit", id)));
    TestClient& first = client("first");
    TestClient& second = client("second");
    const auto channelId = static_cast<uint16_t>(id);
    second.send(PacketWriter(kChannelJoin).writeU16(channelId).writeString(""));
    ASSERT_EQ(joinResult(second), jr(0, channelId));
    second.close();  // the leave that once brought the server down
    ASSERT_TRUE(eventually([&] { return vs->clientCount() == 1; }));
    const auto list = channelListIn(first.framesBeforeSync());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].description, std::string(kMaxChannelDescription - 1, 'a'));
    EXPECT_EQ(list[1].iconUrl, "x");
    EXPECT_EQ(list[1].bannerUrl, std::string(kMaxChannelUrl, 'u'));
}

TEST_F(HostileClient, AnErrorInACompletionEndsOnlyItsConnection) {
    TestClient& stays = client("stays");
    TestClient& leaves = client("leaves");
    // A record that slipped past every limit, which no operation lets in: the leave's
    // channel-list broadcast throws.
    ChannelInfo bad;
    bad.name = "bad";
    bad.description = std::string(0xFFFF, 'd');
    auto& tree = const_cast<ChannelTree&>(vs->channels());
    const uint16_t badId = tree.add(bad);
    leaves.close();
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Client {}: connection error: Channel entry too long", ids["leaves"])));
    ASSERT_TRUE(eventually([&] { return ts->server().connectionCount() == 1; }));

    tree.remove(badId);
    TestClient& later = client("later");
    EXPECT_NE(ids["later"], 0u);
    EXPECT_EQ(channelListIn(stays.framesBeforeSync()).size(), 1u);
    (void)later;
}
