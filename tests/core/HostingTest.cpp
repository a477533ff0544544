// Hosting several virtual servers: creation, own ports and databases, pause, resume, removal,
// the configuration rewrite and the administrators' requests.
#include <gtest/gtest.h>

#include "support/Files.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/LoggedInServer.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// Binds port 0 so the system picks a free port and returns its number; the tests then give that
// number to a virtual server to bind again.
uint16_t freeTcpPort() {
    ListenError error;
    Socket s = listenTcp(0, error);
    return localPort(s.fd());
}

// Builds on LoggedInServer, whose ts, vs, dir, config, ids and client() the tests use, and adds a
// builder for a second virtual server's configuration.
class Hosting : public LoggedInServer {
protected:
    // maxSlots 70000 does not fit in 16 bits, which the list request relies on; port and dbPath
    // stay 0 and empty unless given.
    VirtualServerConfig second(uint16_t port = 0, std::string db = "") {
        VirtualServerConfig c;
        c.id = 2;
        c.name = "Second";
        c.maxSlots = 70000;
        c.tcpPort = port;
        c.dbPath = std::move(db);
        return c;
    }
};

}  // namespace

// Four threads create id 2 at once: exactly one call may return true, the other three each log the
// duplicate, and the list holds the default server plus the new one.
TEST_F(Hosting, AnIdIsCreatedOnceEvenUnderRace) {
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { created += ts->server().createVirtualServer(second()) ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(ts->logs().count("VS 2 already exists"), 3u);
    EXPECT_EQ(ts->server().listVirtualServers().size(), 2u);
}

TEST_F(Hosting, OwnPortAndOwnDatabase) {
    const uint16_t port = freeTcpPort();
    ASSERT_TRUE(ts->server().createVirtualServer(second(port, dir.file("second.db"))));
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("VS 2 listening on port {}", port)));
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("VS 2 'Second' created (port={}, maxSlots=70000)", port)));
    auto vs2 = ts->server().findVirtualServer(2);
    ASSERT_NE(vs2->database(), ts->server().database());
    ChannelInfo c;
    c.name = "only on two";
    // A channel made on VS 2 is stored in VS 2's own database and is absent from the fixture's
    // virtual server vs.
    const uint16_t id = vs2->createChannel(c, 0);
    EXPECT_TRUE(vs2->database()->GetChannel(id));
    EXPECT_FALSE(vs->channels().find(id));

    TestClient client2;
    ASSERT_TRUE(client2.login(port, "on-two"));
    EXPECT_EQ(vs2->clientCount(), 1u);
    EXPECT_EQ(vs->clientCount(), 0u);
    EXPECT_TRUE(ts->logs().waitFor("VS 2 new connection from 127.0.0.1"));

    // The port is taken now: a third virtual server cannot have it.
    VirtualServerConfig third = second(port);
    // Id 3 is new, so the only clash is the port: binding fails, the call returns false and no VS
    // 3 stays registered.
    third.id = 3;
    EXPECT_FALSE(ts->server().createVirtualServer(third));
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("VS 3: bind/listen on port {} failed", port)));
    EXPECT_FALSE(ts->server().findVirtualServer(3));
}

TEST_F(Hosting, PauseAndResume) {
    const uint16_t port = freeTcpPort();
    ASSERT_TRUE(ts->server().createVirtualServer(second(port)));
    TestClient connected;
    ASSERT_TRUE(connected.login(port, "x"));
    // Resuming a server that is running returns true but logs no resume line.
    EXPECT_TRUE(ts->server().resumeVirtualServer(2));  // never paused
    EXPECT_EQ(ts->logs().count("VS 2 resumed"), 0u);

    // Pausing twice returns true both times and logs once, so a repeated pause does nothing more.
    EXPECT_TRUE(ts->server().pauseVirtualServer(2));
    EXPECT_TRUE(ts->server().pauseVirtualServer(2));
    EXPECT_EQ(ts->logs().count("VS 2 paused"), 1u);
    // The pause disconnects connected clients with the shutdown reason and stops listening, so a
    // new connect on the port fails.
    EXPECT_TRUE(connected.waitClosed());
    EXPECT_TRUE(ts->logs().waitFor("Disconnecting client 1: Server shutting down"));
    TestClient refused;
    EXPECT_FALSE(refused.connect(port));

    EXPECT_TRUE(ts->server().resumeVirtualServer(2));
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("VS 2 resumed on port {}", port)));
    TestClient back;
    EXPECT_TRUE(back.login(port, "back"));
    EXPECT_FALSE(ts->server().pauseVirtualServer(9));
    EXPECT_FALSE(ts->server().resumeVirtualServer(9));
}

TEST_F(Hosting, RemovalWhileClientsTalk) {
    const uint16_t port = freeTcpPort();
    ASSERT_TRUE(ts->server().createVirtualServer(second(port)));
    std::vector<std::unique_ptr<TestClient>> talkers;
    for (int i = 0; i < 4; ++i) {
        talkers.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(talkers.back()->login(port, "t" + std::to_string(i)));
    }
    std::atomic<bool> talking{true};
    // One client keeps sending chat until removal returns, so the removal runs while its
    // connections still carry traffic.
    std::thread chatter([&] {
        while (talking) talkers[0]->send(PacketWriter(kChatSend).writeString("still here"));
    });
    EXPECT_TRUE(ts->server().removeVirtualServer(2));
    // The chatter thread is stopped and joined before the clients are checked.
    talking = false;
    chatter.join();
    for (auto& t : talkers) EXPECT_TRUE(t->waitClosed());
    EXPECT_TRUE(ts->logs().waitFor("VS 2 removed"));
    EXPECT_FALSE(ts->server().findVirtualServer(2));
    EXPECT_FALSE(ts->server().removeVirtualServer(2));
    TestClient late;
    EXPECT_FALSE(late.connect(port));
}

TEST_F(Hosting, AdminRequestsListStopAndStart) {
    ASSERT_TRUE(ts->server().createVirtualServer(second()));
    TestClient& admin = client("admin", "key");
    TestClient& member = client("member");
    // A member without the admin key gets the same error for all three requests; stop and start
    // carry a 16-bit server id, the list request none.
    for (uint16_t type : {kVirtualServerListRequest, kVirtualServerStop, kVirtualServerStart}) {
        PacketWriter w(type);
        if (type != kVirtualServerListRequest) w.writeU16(2);
        member.send(w);
        auto error = member.waitFor(kError);
        ASSERT_TRUE(error);
        PacketReader r = error->reader();
        r.readU16();
        EXPECT_EQ(r.readString(), "Admin role required");
    }
    member.send(PacketWriter(kPluginListRequest));
    // A plugin list request from a member gets no kPluginList reply.
    EXPECT_EQ(countOf(member.framesBeforeSync(), kPluginList), 0u);

    admin.send(PacketWriter(kVirtualServerListRequest));
    auto list = admin.waitFor(kVirtualServerList);
    ASSERT_TRUE(list);
    PacketReader r = list->reader();
    // The reply is a 16-bit count, then per server an id, name, two 16-bit fields, client count
    // and one byte; for VS 2 the two fields hold port 0 and the cut maxSlots.
    ASSERT_EQ(r.readU16(), 2);
    EXPECT_EQ(r.readU16(), 1);
    EXPECT_EQ(r.readString(), "VS");
    r.readU16();
    r.readU16();
    EXPECT_EQ(r.readU16(), 2);  // admin and member
    EXPECT_EQ(r.readU8(), 1);
    EXPECT_EQ(r.readU16(), 2);
    EXPECT_EQ(r.readString(), "Second");
    EXPECT_EQ(r.readU16(), 0);
    // 70000 − 65536 = 4464: only the low 16 bits are sent.
    EXPECT_EQ(r.readU16(), 4464);  // 70000 in 16 bits
    EXPECT_EQ(r.readU16(), 0);
    EXPECT_EQ(r.readU8(), 1);

    admin.send(PacketWriter(kVirtualServerStop).writeU16(2));
    // Stop and start log the admin's client id taken from ids; the unknown id 9 logs a failure
    // instead.
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Client {} (admin) stopped vserver 2", ids["admin"])));
    admin.send(PacketWriter(kVirtualServerStop).writeU16(9));
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Client {} (admin) failed to stop vserver 9", ids["admin"])));
    admin.send(PacketWriter(kVirtualServerStart).writeU16(2));
    EXPECT_TRUE(ts->logs().waitFor(fmt::format("Client {} (admin) started vserver 2", ids["admin"])));
    admin.send(PacketWriter(kPluginListRequest));
    auto plugins = admin.waitFor(kPluginList);
    ASSERT_TRUE(plugins);
    EXPECT_EQ(plugins->reader().readU16(), 0);
    // Reading a u16 from the single byte makes PacketReader report an underflow, which shows up in
    // the log as a packet processing error.
    admin.send(PacketWriter(kVirtualServerStop).writeU8(2));  // one byte: underflow
    EXPECT_TRUE(ts->logs().waitFor("packet processing error: PacketReader: buffer underflow"));
}

TEST_F(Hosting, ConfigRewriteKeepsTheOtherMembers) {
    const std::string path = ts->server().configPath();
    ASSERT_TRUE(ts->server().createVirtualServer(second(0, dir.file("two.db"))));
    ts->server().saveVServersToConfig();
    const auto written = nlohmann::json::parse(readFile(path));
    // The rewrite keeps the server and globalApi members as the fixture wrote them and replaces
    // the virtualServers list.
    EXPECT_EQ(written["server"], config["server"]);
    EXPECT_EQ(written["globalApi"], config["globalApi"]);
    ASSERT_EQ(written["virtualServers"].size(), 2u);
    // With port 0 the entry has no tcpPort member, and the empty key, password and welcome message
    // are written as empty strings.
    EXPECT_EQ(written["virtualServers"][1], (nlohmann::json{{"id", 2},
                                                            {"name", "Second"},
                                                            {"maxSlots", 70000},
                                                            {"serverKey", ""},
                                                            {"serverPassword", ""},
                                                            {"welcomeMessage", ""},
                                                            {"dbPath", dir.file("two.db")}}));
    EXPECT_FALSE(written["virtualServers"][0].contains("tcpPort"));
    EXPECT_EQ(readFile(path).back(), '\n');

    // A file the operator broke meanwhile is left alone.
    std::ofstream(path) << "{ broken";
    // A file that is not valid JSON is not overwritten: it stays byte for byte as it was, and a
    // line starting with the method's name is logged.
    ts->server().saveVServersToConfig();
    EXPECT_EQ(readFile(path), "{ broken");
    EXPECT_TRUE(ts->logs().waitFor("saveVServersToConfig:"));
}
