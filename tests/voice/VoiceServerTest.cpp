// The voice relay inside the running server: start-up on the configured port, clients logged
// in over TCP speaking over UDP, and a UDP port that cannot be bound.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "voice/VoiceSupport.h"

using namespace Brimwell;
using namespace Brimwell::Test;

TEST(VoiceServer, LoggedInClientsTalkUntilTheyDisconnect) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    const uint16_t udp = ts.server().udpPort();
    ASSERT_NE(udp, 0);
    EXPECT_TRUE(ts.logs().waitFor(fmt::format("UDP voice server listening on port {}", udp)));
    EXPECT_TRUE(ts.logs().waitFor(fmt::format("Listening on TCP port {}, UDP port {}", ts.port(), udp)));

    TestClient a, b, c;
    const uint32_t ida = a.login(ts.port(), "alice");
    const uint32_t idb = b.login(ts.port(), "bob");
    const uint32_t idc = c.login(ts.port(), "carol");
    ASSERT_TRUE(ida && idb && idc);
    UdpPeer ua(udp), ub(udp), uc(udp);
    for (auto [id, peer] : {std::pair{ida, &ua}, {idb, &ub}, {idc, &uc}}) {
        ASSERT_TRUE(peer->send(voiceDatagram(id, 1, 0, "")));
        ASSERT_TRUE(eventually([&, id = id, peer = peer] {
            const auto endpoint = ts.server().udpVoice().endpointForTest(id);
            return endpoint && endpoint->port == peer->port();
        }));
    }
    // Everyone starts in the Lobby.
    const auto hello = voiceDatagram(ida, 1, 1, "hello");
    ASSERT_TRUE(ua.send(hello));
    const auto got = ub.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, hello);

    // Once alice's control connection is gone, her datagrams are nobody's.
    a.close();
    auto vs = ts.server().findVirtualServer(1);
    ASSERT_TRUE(eventually([&] { return vs->findClient(ida) == nullptr; }));
    // Nothing of her stays behind once the relay has run after her departure, or a
    // long-running server would collect every client ever seen; her datagrams reach nobody.
    const auto ghost = voiceDatagram(ida, 1, 1, "ghost");
    const auto fromCarol = voiceDatagram(idc, 1, 1, "carol");
    const auto relayOnce = [&] {
        ASSERT_TRUE(ua.send(ghost));
        ASSERT_TRUE(uc.send(fromCarol));
        EXPECT_EQ(ub.receive(), fromCarol);  // the ghost would have come first
    };
    EXPECT_TRUE(eventually([&] {
        relayOnce();
        return !ts.server().udpVoice().endpointForTest(ida).has_value();
    }));
    EXPECT_EQ(ts.server().udpVoice().knownClientsForTest(), 2u);
    relayOnce();
    EXPECT_FALSE(ts.server().udpVoice().endpointForTest(ida).has_value());
}

TEST(VoiceServer, UdpPortInUseFailsStartUp) {
    UdpPeer holder(0);
    ASSERT_TRUE(holder.valid());
    TempDir dir;
    auto config = TestServer::baseConfig(dir);
    config["server"]["udpPort"] = holder.port();
    {
        TestServer ts(config);
        EXPECT_FALSE(ts.start());
        EXPECT_TRUE(ts.logs().waitFor(fmt::format("UDP: bind failed on port {}", holder.port())));
        EXPECT_TRUE(ts.logs().waitFor(fmt::format("Failed to start UDP voice server on port {}", holder.port())));
    }

    // The program itself exits with 1.
    std::ofstream(dir.file("server.json")) << config.dump();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char program[] = BRIMWELL_SERVER_BINARY;
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, BRIMWELL_SERVER_BINARY, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::stringstream err;
    err << std::ifstream(dir.file("stderr.txt")).rdbuf();
    EXPECT_NE(err.str().find("Server initialisation failed. Check logs."), std::string::npos);
}
