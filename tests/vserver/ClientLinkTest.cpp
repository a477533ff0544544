// The domain with fake clients and no sockets: what a virtual server needs of a client is
// exactly what ClientLink offers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "support/DomainLogin.h"
#include "vserver/ClientLink.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;

namespace {

// A frame as the fake client received it: the type and a copy of the payload without the header.
struct Received {
    uint16_t type;
    std::vector<uint8_t> payload;
};

// "chat <sender> <channel> <name> <text> <id>", "count <channel> <count>", or the type.
std::string describe(const Received& r) {
    // Decodes the two kinds of frame the post test compares, chat messages and message counts,
    // into one line each; any other type is shown as its hex code.
    PacketReader p(r.payload.data(), r.payload.size());
    if (r.type == code(MessageType::ChatMessage)) {
        const uint32_t sender = p.readU32();
        const uint16_t channel = p.readU16();
        const std::string name = p.readString();
        const std::string text = p.readString();
        return fmt::format("chat {} {} {} {} {}", sender, channel, name, text, p.readU64());
    }
    if (r.type == code(MessageType::ChannelMessageCount)) {
        const uint16_t channel = p.readU16();
        return fmt::format("count {} {}", channel, p.readU32());
    }
    return fmt::format("type {:04X}", r.type);
}

// A ClientLink without a socket. The server writes encoded frames into it, and the test reads them
// back by type or drains them as text. Every member is guarded by one mutex because the server may
// call in from its own threads.
class FakeClient final : public ClientLink {
public:
    FakeClient(uint32_t id, std::string address) : id_(id), address_(std::move(address)) {}

    uint32_t clientId() const override { return id_; }
    const std::string& remoteAddress() const override { return address_; }
    // One send may carry several frames.
    void send(std::span<const uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        // One send may hold several frames back to back, so the bytes are split header by header,
        // using each header's length to find the next frame.
        while (bytes.size() >= kHeaderSize) {
            const FrameHeader header = decodeHeader(bytes.data());
            received_.push_back(
                {header.type, {bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + header.length}});
            bytes = bytes.subspan(kHeaderSize + header.length);
        }
        // Leftover bytes shorter than a header mean the server sent a partial frame, which fails
        // the test.
        EXPECT_TRUE(bytes.empty());
    }
    // Disconnecting only records the reason; closed() becomes true once any reason has been
    // recorded.
    void disconnect(std::string_view reason) override {
        std::lock_guard lock(mutex_);
        closeReasons_.emplace_back(reason);
    }
    bool closed() const override {
        std::lock_guard lock(mutex_);
        return !closeReasons_.empty();
    }
    ClientInfo info() const override {
        std::lock_guard lock(mutex_);
        return info_;
    }
    std::string identity() const override { return "fake"; }
    // Returns null once the server has been destroyed, because the link holds it only weakly.
    std::shared_ptr<VirtualServer> virtualServer() const override {
        std::lock_guard lock(mutex_);
        return vs_.lock();
    }
    void setVirtualServer(const std::shared_ptr<VirtualServer>& vs) override {
        std::lock_guard lock(mutex_);
        vs_ = vs;
    }

    // Filters without consuming, unlike take(), so several checks can read the same frames.
    std::vector<Received> frames(MessageType type) const {
        std::lock_guard lock(mutex_);
        std::vector<Received> out;
        for (const Received& r : received_) {
            if (r.type == code(type)) out.push_back(r);
        }
        return out;
    }
    // Every frame received since the last call, one line each.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> lines;
        for (const Received& r : received_) lines.push_back(describe(r));
        received_.clear();
        return lines;
    }
    std::vector<std::string> closeReasons() const {
        std::lock_guard lock(mutex_);
        return closeReasons_;
    }

private:
    // The server changes the client's info through this callback, which runs under the fake's lock
    // so that info() never sees a half-made change.
    void changeInfo(const std::function<void(ClientInfo&)>& change) override {
        std::lock_guard lock(mutex_);
        change(info_);
    }

    const uint32_t id_;
    const std::string address_;
    mutable std::mutex mutex_;
    ClientInfo info_;
    std::weak_ptr<VirtualServer> vs_;
    std::vector<Received> received_;
    std::vector<std::string> closeReasons_;
};

}  // namespace

TEST(ClientLink, JoinAndChatReachLoggedInFakeClientsWithoutSockets) {
    VirtualServerConfig config;
    config.id = 4;
    config.maxSlots = 3;
    auto vs = std::make_shared<VirtualServer>(config);
    ChannelInfo lobby;
    lobby.name = "Lobby";
    const uint16_t channel = vs->addChannelInMemory(lobby).id;

    auto alice = std::make_shared<FakeClient>(1, "127.0.0.1");
    auto bob = std::make_shared<FakeClient>(2, "127.0.0.2");
    auto carol = std::make_shared<FakeClient>(3, "127.0.0.3");
    auto dave = std::make_shared<FakeClient>(4, "127.0.0.4");
    // Admission takes no slot, so all four clients, one more than maxSlots, are admitted, and each
    // is told the server's id 4.
    for (const auto& client : {alice, bob, carol, dave}) ASSERT_TRUE(vs->addClient(client));
    EXPECT_EQ(alice->virtualServer(), vs);
    EXPECT_EQ(alice->info().virtualServerId, 4);
    // Slots go to logins, not connections: dave, admitted fourth, finds the three taken.
    for (const auto& client : {alice, bob, carol}) {
        // Logged-in nicknames become n1, n2 and n3; beginDelivery is what makes a client start
        // receiving broadcasts.
        ASSERT_EQ(vs->claimLogin(*client, "n" + std::to_string(client->clientId())), LoginClaim::Claimed);
        vs->beginDelivery(client->clientId());
    }
    EXPECT_EQ(vs->claimLogin(*dave, "dave"), LoginClaim::Full);
    // alice has already claimed a login, and asking for n2, which bob holds, is refused as a taken
    // nickname.
    EXPECT_EQ(vs->claimLogin(*alice, "n2"), LoginClaim::NicknameTaken);

    ASSERT_TRUE(vs->joinChannel(1, channel, ""));
    ASSERT_TRUE(vs->joinChannel(2, channel, ""));
    // Everyone logged in hears of both entries, the outsider too; dave, not logged in, nothing.
    for (const auto& client : {alice, bob, carol})
        EXPECT_EQ(client->frames(MessageType::ClientEnteredChannel).size(), 2u);
    EXPECT_TRUE(dave->frames(MessageType::ClientEnteredChannel).empty());
    // dave has been admitted but has not logged in, so he cannot join a channel.
    EXPECT_FALSE(vs->joinChannel(4, channel, ""));

    const std::string nickname = "alice";
    // Only alice and bob are in the channel, so only they get the chat. carol is logged in but
    // outside the channel and gets none, and dave gets not even the count.
    EXPECT_EQ(vs->postChannelMessage(ChatAuthor::client(1, nickname, ROLE_MEMBER), channel, "hello"),
              PostResult::Posted);
    for (const auto& member : {alice, bob}) {
        const auto chat = member->frames(MessageType::ChatMessage);
        ASSERT_EQ(chat.size(), 1u);
        PacketReader r(chat[0].payload.data(), chat[0].payload.size());
        EXPECT_EQ(r.readU32(), 1u);
        EXPECT_EQ(r.readU16(), channel);
        EXPECT_EQ(r.readString(), "alice");
        EXPECT_EQ(r.readString(), "hello");
    }
    EXPECT_TRUE(carol->frames(MessageType::ChatMessage).empty());
    EXPECT_TRUE(dave->frames(MessageType::ChannelMessageCount).empty());
    // A direct message to a client that has not logged in is refused.
    EXPECT_FALSE(vs->sendDirectMessage(1, 4, "psst"));

    // A slot comes free with its client.
    vs->removeClient(3);
    EXPECT_EQ(vs->claimLogin(*dave, "dave"), LoginClaim::Claimed);
}

namespace {

// Records only chat events, as "<client> <channel> <nickname> <text>"; the other callbacks are
// accepted and ignored.
class RecordingBots final : public BotEventSink {
public:
    size_t onClientEnteredChannel(uint32_t, const std::string&, uint16_t) override { return 0; }
    size_t onClientLeft(uint32_t, const std::string&) override { return 0; }
    size_t onChatMessage(uint32_t clientId, uint16_t channelId, const std::string& nickname,
                         const std::string& text) override {
        chats.push_back(fmt::format("{} {} {} {}", clientId, channelId, nickname, text));
        return 1;
    }
    size_t onChannelCreated(uint16_t, const std::string&, uint16_t) override { return 0; }
    size_t onChannelDeleted(uint16_t) override { return 0; }
    std::vector<std::string> chats;
};

// Records each chat event dispatched to plug-ins as "<message id> <sender> <channel> <name>
// <text>".
class RecordingPlugins final : public PluginHost {
public:
    void dispatchChatMessage(const ChatEvent& e) override {
        chats.push_back(fmt::format("{} {} {} {} {}", e.messageId, e.senderId, e.channelId, e.senderName, e.text));
    }
    std::vector<PluginListEntry> listPlugins() const override { return {}; }
    std::vector<std::string> chats;
};

}  // namespace

// Clients, plug-ins and bots post through one operation, each in the form its door has always
// had: ids, names, counts and events differ by author and are decided in that one place.
TEST(ClientLink, EveryAuthorPostsThroughOneOperationInItsOwnForm) {
    auto vs = std::make_shared<VirtualServer>(VirtualServerConfig{});
    const auto bots = std::make_shared<RecordingBots>();
    const auto plugins = std::make_shared<RecordingPlugins>();
    vs->setBotApi(bots);
    vs->setPluginHost(plugins);
    ChannelInfo room;
    room.name = "Room";
    const uint16_t roomId = vs->addChannelInMemory(room).id;
    ChannelInfo news;
    news.name = "News";
    news.channelType = static_cast<uint8_t>(ChannelType::News);
    const uint16_t newsId = vs->addChannelInMemory(news).id;
    auto member = std::make_shared<FakeClient>(7, "127.0.0.1");
    auto outsider = std::make_shared<FakeClient>(8, "127.0.0.2");
    ASSERT_TRUE(admitLoggedIn(*vs, member, "member") && admitLoggedIn(*vs, outsider, "outsider"));
    // Only the member joins the room, so the outsider sees just what goes to every logged-in
    // client; take() then discards the join frames.
    ASSERT_TRUE(vs->joinChannel(7, roomId, ""));
    member->take();
    outsider->take();

    const std::string alice = "alice", probe = "Probe", robo = "Robo";
    struct Case {
        const char* name;
        ChatAuthor author;
        uint16_t channel;
        std::string text;
        PostResult result;
        // What the member, the outsider, the bots and the plug-ins got, "|" between them.
        const char* seen;
    };
    // Message ids are shared by both channels in this run: the client post takes 1 and the plug-in
    // posts take 2 and 3, while bots always use 0. The admin's news post therefore gets id 4, yet
    // its channel count is 1, because plug-in posts are not counted.
    const Case cases[] = {
        {"a client: the next id, the count to all, then bots and plug-ins", ChatAuthor::client(7, alice, ROLE_MEMBER),
         roomId, "hi", PostResult::Posted,
         "chat 7 {room} alice hi 1, count {room} 1 | count {room} 1 | 7 {room} alice hi | 1 7 {room} alice hi"},
        {"a plug-in: the next id, uncounted, unannounced", ChatAuthor::plugin(probe), roomId, "tune",
         PostResult::Posted, "chat 0 {room} [Probe] tune 2 |  |  | "},
        {"a bot: id 0, uncounted, unannounced", ChatAuthor::bot(robo), roomId, "beep", PostResult::Posted,
         "chat 0 {room} [Bot] Robo beep 0 |  |  | "},
        {"a bot to channel 0 reaches everyone", ChatAuthor::bot(robo), 0, "all", PostResult::Posted,
         "chat 0 0 [Bot] Robo all 0 | chat 0 0 [Bot] Robo all 0 |  | "},
        {"a plug-in in an empty channel still takes an id", ChatAuthor::plugin(probe), newsId, "nobody",
         PostResult::Posted, " |  |  | "},
        {"a moderator in a news channel", ChatAuthor::client(7, alice, ROLE_MODERATOR), newsId, "news?",
         PostResult::AdminsOnly, " |  |  | "},
        {"an empty client text", ChatAuthor::client(7, alice, ROLE_MEMBER), roomId, "", PostResult::Ignored,
         " |  |  | "},
        {"an overlong client text", ChatAuthor::client(7, alice, ROLE_MEMBER), roomId, std::string(4097, 'x'),
         PostResult::Ignored, " |  |  | "},
        {"a text no frame can carry", ChatAuthor::plugin(probe), roomId, std::string(65536, 'x'), PostResult::Ignored,
         " |  |  | "},
        {"an admin in a news channel; the refusals took no id", ChatAuthor::client(7, alice, ROLE_ADMIN), newsId,
         "news!", PostResult::Posted,
         "count {news} 1 | count {news} 1 | 7 {news} alice news! | 4 7 {news} alice news!"},
    };
    // Joins lines with ", "; an empty list becomes an empty string, which is why the expectations
    // contain " |  | ".
    const auto joined = [](const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, ", ")); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorders are cleared before each case so that each expectation covers that post
        // alone.
        bots->chats.clear();
        plugins->chats.clear();
        EXPECT_EQ(vs->postChannelMessage(c.author, c.channel, c.text), c.result);
        // fmt::runtime lets the expected text, a runtime string, use the named fields {room} and
        // {news} for ids known only now.
        const std::string expected =
            fmt::format(fmt::runtime(c.seen), fmt::arg("room", roomId), fmt::arg("news", newsId));
        EXPECT_EQ(fmt::format("{} | {} | {} | {}", joined(member->take()), joined(outsider->take()),
                              joined(bots->chats), joined(plugins->chats)),
                  expected);
    }
}
