// Plug-ins inside the running server: start-up loading for each virtual server, chat events,
// the plug-in list request, and the host callback table acting on real clients.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>

#include "platform/Socket.h"
#include "plugins/PluginTestSupport.h"
#include "server/ClientSession.h"
#include "support/LoggedInServer.h"
#include "support/Wire.h"
#include "voice/VoiceSupport.h"

namespace Brimwell::Test {
namespace {

// Binding port 0 lets the kernel choose a free port, which is then read back. The socket closes
// when `s` goes out of scope, so the port is free again but not held. The listen error is not
// examined.
uint16_t freePort() {
    ListenError error;
    Socket s = listenTcp(0, error);
    return localPort(s.fd());
}

// Virtual servers 1 (shared port) and 2 (own port) at start-up, both loading the probe.
class PluginServer : public ::testing::Test {
protected:
    // Virtual server 1 has no tcpPort and uses the server's own port, while server 2 gets the port
    // found here. The plug-in directory holds only the probe. ctx and api come from the first
    // loader, which get_server_name below shows to be server 1's.
    void SetUp() override {
        secondPort = freePort();
        auto config = TestServer::baseConfig(dir);
        config["virtualServers"] = {{{"id", 1}, {"name", "VS"}, {"serverKey", "key"}},
                                    {{"id", 2}, {"name", "Two"}, {"serverKey", "key"}, {"tcpPort", secondPort}}};
        ts = std::make_unique<TestServer>(
            config, ServerOptions{.pluginDirectory = pluginDirectory(dir.path() / "plugins", {"probe"})});
        ASSERT_TRUE(ts->start());
        vs = ts->server().findVirtualServer(1);
        ctx = probe.context(0);
        api = probe.api(0);
    }

    TempDir dir;
    Probe probe;
    uint16_t secondPort = 0;
    std::unique_ptr<TestServer> ts;
    std::shared_ptr<VirtualServer> vs;
    bwp_context* ctx = nullptr;
    const bwp_host_api* api = nullptr;
};

TEST_F(PluginServer, EachVirtualServerHasItsOwnContextAndItsOwnChat) {
    // One loader per virtual server, each with its own context.
    ASSERT_EQ(probe.loaders(), 2);
    EXPECT_NE(probe.context(0), probe.context(1));
    // Timer ids are numbered per loader, so both start at 1.
    EXPECT_EQ(probe.initTimerId(0), 1u);
    EXPECT_EQ(probe.initTimerId(1), 1u);
    EXPECT_EQ(ts->logs().count("PluginLoader: loaded 'Probe' v2.5 by Brimwell tests"), 2u);

    TestClient alice, bob;
    const uint32_t aliceId = alice.login(ts->port(), "alice");
    // Bob connects on the second port, so he belongs to virtual server 2.
    const uint32_t bobId = bob.login(secondPort, "bob");
    ASSERT_TRUE(aliceId && bobId);
    alice.send(PacketWriter(kChatSend).writeString("hello one"));
    const auto echo = alice.waitFor(kChatMessage);
    // Alice waits for her echoed chat to learn the id the server gave it.
    ASSERT_TRUE(echo);
    bob.send(PacketWriter(kChatSend).writeString("hello two"));
    // The two servers deliver events independently, so their order is not fixed. The events are
    // therefore told apart by context below.
    ASSERT_TRUE(eventually([&] { return probe.events().size() == 2; }));

    const auto events = probe.events();
    const probe_event& one = events[0].ctx == probe.context(0) ? events[0] : events[1];
    const probe_event& two = events[0].ctx == probe.context(0) ? events[1] : events[0];
    // The plug-in sees the same message id that clients receive in the chat frame.
    EXPECT_EQ(one.message_id, readChat(*echo).id);
    EXPECT_EQ(one.sender_id, aliceId);
    EXPECT_EQ(one.channel_id, 1);
    // Reserved fields are delivered as zero.
    EXPECT_EQ(one.reserved1, 0);
    EXPECT_EQ(one.reserved2, 0u);
    EXPECT_STREQ(one.sender_name, "alice");
    EXPECT_STREQ(one.text, "hello one");
    EXPECT_EQ(two.ctx, probe.context(1));
    EXPECT_EQ(two.sender_id, bobId);
    EXPECT_STREQ(two.text, "hello two");
}

TEST_F(PluginServer, PluginMessagesAndRefusedChatRaiseNoEvent) {
    ChannelInfo news;
    news.name = "News";
    // get_channel_info below reports type 2 as "news". Alice's chat there is answered with kError.
    news.channelType = 2;
    const uint16_t newsId = vs->addChannelInMemory(news).id;
    TestClient alice;
    const uint32_t aliceId = alice.login(ts->port(), "alice");
    ASSERT_TRUE(aliceId);

    // The plug-in answers in the channel: sender 0, its bracketed name, the next id, no count.
    alice.send(PacketWriter(kChatSend).writeString("!say 1 from plugin"));
    // Alice's own message is echoed first; the plug-in's answer follows it.
    const auto own = alice.waitFor(kChatMessage);
    ASSERT_TRUE(own);
    const auto answer = alice.waitFor(kChatMessage);
    ASSERT_TRUE(answer);
    const Chat said = readChat(*answer);
    EXPECT_EQ(said.sender, 0u);
    EXPECT_EQ(said.name, "[Probe]");
    EXPECT_EQ(said.text, "from plugin");
    ASSERT_TRUE(said.id && readChat(*own).id);
    // The plug-in's message takes the id right after the message that triggered it.
    EXPECT_EQ(*said.id, *readChat(*own).id + 1);
    // lastResult is the probe's record of what its send call returned.
    EXPECT_TRUE(eventually([&] { return probe.lastResult() == BWP_OK; }));
    alice.send(PacketWriter(kChatSend).writeString("sync"));
    // The very next frame must be the "sync" chat. This proves nothing else, such as a count
    // frame, was queued after the plug-in's message.
    auto next = alice.readFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, kChatMessage) << "no count frame for the plug-in's message";
    EXPECT_EQ(readChat(*next).text, "sync");

    ASSERT_TRUE(vs->joinChannel(aliceId, newsId, ""));
    alice.send(PacketWriter(kChatSend).writeString("refused"));
    // Waiting for kError ensures the refused chat was fully handled before the events are counted.
    ASSERT_TRUE(alice.waitFor(kError));  // the handler is done with it
    ASSERT_TRUE(eventually([&] { return probe.events().size() == 2; }));
    const auto events = probe.events();
    ASSERT_EQ(events.size(), 2u);
    // Only client chats raise events: neither the plug-in's own "from plugin" message nor the
    // refused chat appears.
    EXPECT_STREQ(events[0].text, "!say 1 from plugin");
    EXPECT_STREQ(events[1].text, "sync");
}

TEST_F(PluginServer, PluginListGoesToAdminsOfStartUpServersOnly) {
    TestClient admin;
    // The server key "key" from the config is given with the login.
    ASSERT_TRUE(admin.login(ts->port(), "admin", "key"));
    admin.send(PacketWriter(kPluginListRequest));
    auto list = admin.waitFor(kPluginList);
    ASSERT_TRUE(list);
    PacketReader r = list->reader();
    // The list is a u16 count followed by name, version, author and description strings, with
    // nothing after them.
    EXPECT_EQ(r.readU16(), 1);
    EXPECT_EQ(r.readString(), "Probe");
    EXPECT_EQ(r.readString(), "2.5");
    EXPECT_EQ(r.readString(), "Brimwell tests");
    EXPECT_EQ(r.readString(), "records every call");
    EXPECT_EQ(r.remaining(), 0u);

    VirtualServerConfig later;
    later.id = 3;
    later.name = "Later";
    later.serverKey = "key";
    later.tcpPort = freePort();
    // Virtual server 3 is created after start-up, and no plug-ins are loaded for it: loaders stays
    // 2 and its list is the u16 count 0, the bytes {0, 0}.
    ASSERT_TRUE(ts->server().createVirtualServer(later));
    TestClient third;
    ASSERT_TRUE(third.login(later.tcpPort, "admin3", "key"));
    third.send(PacketWriter(kPluginListRequest));
    list = third.waitFor(kPluginList);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(probe.loaders(), 2);
}

TEST_F(PluginServer, ClientAndChannelLookups) {
    TestClient alice, bob;
    const uint32_t aliceId = alice.login(ts->port(), "alice");
    const uint32_t bobId = bob.login(ts->port(), "bob");
    ASSERT_TRUE(aliceId && bobId);

    bwp_client_info client;
    // Filling the struct with 0xAB shows whether a failed lookup writes into it; NOT_FOUND must
    // leave every byte as it was.
    std::memset(&client, 0xAB, sizeof client);
    const bwp_client_info untouched = client;
    EXPECT_EQ(api->get_client_info(ctx, 999999, &client), BWP_NOT_FOUND);
    EXPECT_EQ(std::memcmp(&client, &untouched, sizeof client), 0);
    EXPECT_EQ(api->get_client_info(ctx, aliceId, nullptr), BWP_INVALID);
    // Roles 0 to 4 map to their names, and the unknown value 9 reads as "member". Alice stays in
    // channel 1 throughout.
    for (const auto& [role, name] : std::vector<std::pair<uint8_t, std::string>>{
             {0, "guest"}, {1, "member"}, {2, "moderator"}, {3, "admin"}, {4, "owner"}, {9, "member"}}) {
        vs->findClient(aliceId)->updateInfo([role = role](ClientInfo& info) { info.role = role; });
        ASSERT_EQ(api->get_client_info(ctx, aliceId, &client), BWP_OK);
        EXPECT_EQ(client.role, name) << int(role);
        EXPECT_EQ(client.client_id, aliceId);
        EXPECT_EQ(client.channel_id, 1);
        EXPECT_STREQ(client.nickname, "alice");
        EXPECT_EQ(client.reserved1, 0);
        EXPECT_EQ(client.reserved2, 0);
    }

    bwp_channel_info channel;
    for (const auto& [type, name] : std::vector<std::pair<uint8_t, std::string>>{
             {0, "voice"}, {1, "text"}, {2, "news"}, {3, "spacer"}, {9, "voice"}}) {
        ChannelInfo c;
        c.name = "c" + name;
        c.description = "about " + name;
        c.channelType = type;
        c.maxUsers = 5;
        c.isPermanent = true;
        const uint16_t id = vs->addChannelInMemory(c).id;
        ASSERT_EQ(api->get_channel_info(ctx, id, &channel), BWP_OK);
        EXPECT_EQ(channel.type, name);
        EXPECT_EQ(channel.channel_id, id);
        EXPECT_STREQ(channel.name, c.name.c_str());
        EXPECT_STREQ(channel.description, c.description.c_str());
        EXPECT_EQ(channel.max_users, 5);
        EXPECT_EQ(channel.permanent, 1);
        EXPECT_EQ(channel.user_count, 0u);
    }
    ChannelInfo room;
    room.name = "Room";
    const uint16_t roomId = vs->addChannelInMemory(room).id;
    ASSERT_TRUE(vs->joinChannel(bobId, roomId, ""));
    ASSERT_EQ(api->get_channel_info(ctx, roomId, &channel), BWP_OK);
    EXPECT_EQ(channel.user_count, 1u);
    // Only Alice remains in channel 1 after Bob joined Room.
    ASSERT_EQ(api->get_channel_info(ctx, 1, &channel), BWP_OK);
    EXPECT_EQ(channel.user_count, 1u);
    EXPECT_EQ(api->get_channel_info(ctx, 60000, &channel), BWP_NOT_FOUND);
    EXPECT_EQ(api->get_channel_info(ctx, 1, nullptr), BWP_INVALID);

    uint32_t ids[2] = {0, 0};
    // With a null buffer the call returns the full count, 2, whatever capacity is given. With
    // capacity 1 it writes a single id and leaves ids[1] untouched. A capacity of 0 or less
    // returns 0.
    EXPECT_EQ(api->list_clients(ctx, nullptr, 1000), 2);
    EXPECT_EQ(api->list_clients(ctx, ids, 1), 1);
    EXPECT_EQ(ids[0], aliceId);
    EXPECT_EQ(ids[1], 0u);
    EXPECT_EQ(api->list_clients(ctx, ids, 0), 0);
    EXPECT_EQ(api->list_clients(ctx, ids, -3), 0);
    EXPECT_STREQ(api->get_server_name(ctx), "VS");
    EXPECT_STREQ(api->get_server_name(probe.context(1)), "Two");
}

TEST_F(PluginServer, ActionsAsTheServer) {
    TestClient alice, bob;
    const uint32_t aliceId = alice.login(ts->port(), "alice");
    const uint32_t bobId = bob.login(ts->port(), "bob");
    ASSERT_TRUE(aliceId && bobId);
    const auto role = [&] { return vs->findClient(aliceId)->info().role; };
    // Only "admin", "owner" and "moderator" set their own roles. "guest", the differently cased
    // "Admin" and the empty string all yield role 1. Matching is case-sensitive.
    for (const auto& [name, expected] : std::vector<std::pair<std::string, uint8_t>>{
             {"admin", 3}, {"guest", 1}, {"owner", 4}, {"Admin", 1}, {"moderator", 2}, {"", 1}}) {
        EXPECT_EQ(api->set_client_role(ctx, aliceId, name.c_str()), BWP_OK);
        EXPECT_EQ(role(), expected) << name;
    }
    EXPECT_EQ(api->set_client_role(ctx, aliceId, nullptr), BWP_INVALID);

    uint16_t made = 0;
    ASSERT_EQ(api->create_channel(ctx, 0, "Made", &made), BWP_OK);
    ASSERT_NE(made, 0);
    EXPECT_EQ(api->create_channel(ctx, 0, nullptr, &made), BWP_INVALID);
    EXPECT_EQ(api->rename_channel(ctx, made, "Renamed"), BWP_OK);
    EXPECT_EQ(vs->channels().find(made)->name, "Renamed");
    EXPECT_EQ(api->rename_channel(ctx, 60000, "x"), BWP_NOT_FOUND);
    EXPECT_EQ(api->rename_channel(ctx, made, nullptr), BWP_INVALID);
    EXPECT_EQ(api->move_client(ctx, bobId, made), BWP_OK);
    ASSERT_TRUE(eventually([&] { return vs->findClient(bobId)->info().channelId == made; }));
    // Moving to a missing channel still returns BWP_OK.
    EXPECT_EQ(api->move_client(ctx, bobId, 60000), BWP_OK);  // refused, still 0
    EXPECT_EQ(api->move_client(ctx, bobId, 1), BWP_OK);
    EXPECT_EQ(api->delete_channel(ctx, made), BWP_OK);
    // Deleting the same channel again is refused, not reported as not found.
    EXPECT_EQ(api->delete_channel(ctx, made), BWP_REFUSED);

    // Texts the codec cannot carry are refused, never thrown into the plug-in.
    const std::string huge(65536, 'x');
    // 65536 characters are beyond what the codec carries, so both message calls return
    // BWP_REFUSED.
    EXPECT_EQ(api->send_channel_message(ctx, 1, huge.c_str()), BWP_REFUSED);
    EXPECT_EQ(api->send_direct_message(ctx, aliceId, huge.c_str()), BWP_REFUSED);
    EXPECT_EQ(api->send_channel_message(ctx, 1, nullptr), BWP_INVALID);
    EXPECT_EQ(api->send_direct_message(ctx, aliceId, nullptr), BWP_INVALID);
    EXPECT_EQ(api->send_direct_message(ctx, aliceId, "psst"), BWP_OK);
    const auto dm = alice.waitFor(kDirectMessage);
    ASSERT_TRUE(dm);
    PacketReader r = dm->reader();
    // A direct message from the plug-in carries sender id 0.
    EXPECT_EQ(r.readU32(), 0u);

    // Into an empty channel nothing is sent, but the message id is still taken.
    ChannelInfo empty;
    empty.name = "Empty";
    const uint16_t emptyId = vs->addChannelInMemory(empty).id;
    EXPECT_EQ(api->send_channel_message(ctx, 1, "before"), BWP_OK);
    EXPECT_EQ(api->send_channel_message(ctx, emptyId, "anyone?"), BWP_OK);
    EXPECT_EQ(api->send_channel_message(ctx, 1, "after"), BWP_OK);
    const auto before = alice.waitFor(kChatMessage);
    const auto after = alice.waitFor(kChatMessage);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(readChat(*before).text, "before");
    EXPECT_EQ(readChat(*after).text, "after");
    // The message into the empty channel used up an id, so "after" is two ids past "before".
    EXPECT_EQ(readChat(*after).id, *readChat(*before).id + 2);

    // A null kick reason is accepted. Kicking a client already gone and banning an unknown id both
    // still return BWP_OK.
    EXPECT_EQ(api->kick_client(ctx, bobId, nullptr), BWP_OK);
    EXPECT_TRUE(bob.waitClosed());
    EXPECT_EQ(api->kick_client(ctx, bobId, "again"), BWP_OK);
    EXPECT_EQ(api->ban_client(ctx, 999999, "nobody", 60), BWP_OK);
    // The four reserved slots each return 0, so their OR is 0.
    EXPECT_EQ(api->reserved_2(ctx) | api->reserved_6(ctx) | api->reserved_16(ctx) | api->reserved_17(ctx), 0);
}

TEST_F(PluginServer, LogLevelsAreMatchedExactly) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"ERROR", "[ERROR]"}, {"WARN", "[WARN ]"}, {"warn", "[INFO ]"}, {"INFO", "[INFO ]"}, {nullptr, "[INFO ]"}};
    int n = 0;
    for (const auto& [level, prefix] : cases) {
        const std::string text = fmt::format("line {}", n++);
        api->log_message(ctx, level, text.c_str());
        EXPECT_EQ(ts->logs().count(fmt::format("{} [Probe] {}", prefix, text)), 1u) << (level ? level : "null");
    }
    api->log_message(ctx, "ERROR", nullptr);
    // A null text or a null context logs nothing.
    api->log_message(nullptr, "ERROR", "no context");
    EXPECT_EQ(ts->logs().count("no context"), 0u);
}

TEST_F(PluginServer, VoiceFramesGoToTheChannelAsServerAudio) {
    TestClient alice;
    const uint32_t aliceId = alice.login(ts->port(), "alice");
    ASSERT_TRUE(aliceId);
    UdpPeer peer(ts->server().udpPort());
    // Alice's datagram registers her UDP endpoint. The wait ensures the server knows where to send
    // audio before any is sent.
    ASSERT_TRUE(peer.send(voiceDatagram(aliceId, 1, 0, "")));
    ASSERT_TRUE(eventually([&] { return ts->server().udpVoice().endpointForTest(aliceId).has_value(); }));

    std::vector<int16_t> pcm(960);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 37 - 16000);
    ASSERT_EQ(api->send_voice(ctx, 1, pcm.data(), 960), BWP_OK);
    ASSERT_EQ(api->send_voice(ctx, 1, pcm.data(), 960), BWP_OK);
    const auto first = peer.receive();
    const auto second = peer.receive();
    ASSERT_TRUE(first && second);
    // 1940 bytes is a 20-byte header plus a 1920-byte payload, 960 samples of 2 bytes each.
    ASSERT_EQ(first->size(), 1940u);
    const VoiceHeader h = parseVoiceHeader(*first);
    // The expected client id for audio sent by a plug-in.
    EXPECT_EQ(h.clientId, 0xFFFF0000u);
    EXPECT_EQ(h.virtualServerId, 1);
    EXPECT_EQ(h.channelId, 1);
    EXPECT_EQ(h.format, 2);
    EXPECT_EQ(h.payloadLength, 1920);
    // Sample 5 starts at byte 20 + 2 × 5 = 30 and is read as 2 little-endian bytes.
    EXPECT_EQ(static_cast<int16_t>(getLe(*first, 20 + 2 * 5, 2)), pcm[5]);
    // Each frame takes the next sequence number.
    EXPECT_EQ(parseVoiceHeader(*second).sequence, h.sequence + 1);

    // Counts of 0 or below return BWP_OK but send nothing. The next datagram is 22 bytes, a
    // 20-byte header plus one 2-byte sample, so it is the count-1 frame.
    EXPECT_EQ(api->send_voice(ctx, 1, pcm.data(), 0), BWP_OK);
    EXPECT_EQ(api->send_voice(ctx, 1, pcm.data(), -5), BWP_OK);
    EXPECT_EQ(api->send_voice(ctx, 1, nullptr, 960), BWP_INVALID);
    ASSERT_EQ(api->send_voice(ctx, 1, pcm.data(), 1), BWP_OK);
    const auto last = peer.receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size(), 22u) << "nothing was sent for 0 or negative counts";
}

TEST(PluginStartUp, AnEmptyDirectoryIsReportedOncePerVirtualServer) {
    TempDir other;
    auto config = TestServer::baseConfig(other);
    config["virtualServers"] = {{{"id", 1}, {"name", "A"}}, {{"id", 2}, {"name", "B"}, {"tcpPort", freePort()}}};
    // The plug-in directory does not exist.
    TestServer second(config, ServerOptions{.pluginDirectory = other.file("none")});
    ASSERT_TRUE(second.start());
    // Each of the two virtual servers logs the line once.
    EXPECT_EQ(second.logs().count(fmt::format("[INFO ] PluginLoader: no plugins in '{}'", other.file("none"))), 2u);
}

}  // namespace
}  // namespace Brimwell::Test
