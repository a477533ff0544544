// The domain with fake clients and no sockets: what a virtual server needs of a client is
// exactly what ClientLink offers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "protocol/Frame.h"
#include "protocol/MessageType.h"
#include "protocol/PacketReader.h"
#include "vserver/ClientLink.h"
#include "vserver/VirtualServer.h"

using namespace Brimwell;

namespace {

struct Received {
    uint16_t type;
    std::vector<uint8_t> payload;
};

class FakeClient final : public ClientLink {
public:
    FakeClient(uint32_t id, std::string address) : id_(id), address_(std::move(address)) {}

    uint32_t clientId() const override { return id_; }
    const std::string& remoteAddress() const override { return address_; }
    // One send may carry several frames.
    void send(std::span<const uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        while (bytes.size() >= kHeaderSize) {
            const FrameHeader header = decodeHeader(bytes.data());
            received_.push_back(
                {header.type, {bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + header.length}});
            bytes = bytes.subspan(kHeaderSize + header.length);
        }
        EXPECT_TRUE(bytes.empty());
    }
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
    std::shared_ptr<VirtualServer> virtualServer() const override {
        std::lock_guard lock(mutex_);
        return vs_.lock();
    }
    void setVirtualServer(const std::shared_ptr<VirtualServer>& vs) override {
        std::lock_guard lock(mutex_);
        vs_ = vs;
    }

    std::vector<Received> frames(MessageType type) const {
        std::lock_guard lock(mutex_);
        std::vector<Received> out;
        for (const Received& r : received_) {
            if (r.type == code(type)) out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> closeReasons() const {
        std::lock_guard lock(mutex_);
        return closeReasons_;
    }

private:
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
    const uint16_t channel = vs->channels().add(lobby);

    auto alice = std::make_shared<FakeClient>(1, "127.0.0.1");
    auto bob = std::make_shared<FakeClient>(2, "127.0.0.2");
    auto carol = std::make_shared<FakeClient>(3, "127.0.0.3");
    auto dave = std::make_shared<FakeClient>(4, "127.0.0.4");
    for (const auto& client : {alice, bob, carol, dave}) ASSERT_TRUE(vs->addClient(client));
    EXPECT_EQ(alice->virtualServer(), vs);
    EXPECT_EQ(alice->info().virtualServerId, 4);
    // Slots go to logins, not connections: dave, admitted fourth, finds the three taken.
    for (const auto& client : {alice, bob, carol}) {
        ASSERT_EQ(vs->claimLogin(*client, "n" + std::to_string(client->clientId())), LoginClaim::Claimed);
        vs->beginDelivery(client->clientId());
    }
    EXPECT_EQ(vs->claimLogin(*dave, "dave"), LoginClaim::Full);
    EXPECT_EQ(vs->claimLogin(*alice, "n2"), LoginClaim::NicknameTaken);

    ASSERT_TRUE(vs->joinChannel(1, channel, ""));
    ASSERT_TRUE(vs->joinChannel(2, channel, ""));
    // Everyone logged in hears of both entries, the outsider too; dave, not logged in, nothing.
    for (const auto& client : {alice, bob, carol})
        EXPECT_EQ(client->frames(MessageType::ClientEnteredChannel).size(), 2u);
    EXPECT_TRUE(dave->frames(MessageType::ClientEnteredChannel).empty());
    EXPECT_FALSE(vs->joinChannel(4, channel, ""));

    vs->postChannelMessage(1, channel, "alice", "hello");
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
    EXPECT_FALSE(vs->sendDirectMessage(1, 4, "psst"));

    // A slot comes free with its client.
    vs->removeClient(3);
    EXPECT_EQ(vs->claimLogin(*dave, "dave"), LoginClaim::Claimed);
}
