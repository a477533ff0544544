// The start-up sequence in process: the order of its log lines and the default virtual server.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/ServerFixture.h"
#include "support/TestClient.h"

using namespace Brimwell;
using namespace Brimwell::Test;

TEST(Startup, StepsLogInOrderAndAConfigWithoutVirtualServersGetsTheDefaultOne) {
    TestServer ts;  // the base configuration has no "virtualServers"
    ASSERT_TRUE(ts.start());
    ASSERT_TRUE(ts.logs().waitFor("Started "));

    const std::vector<std::string> steps = {
        "[INFO ] Brimwell Server starting up",
        "[INFO ] VS 1 'Default Server' created (port=0, maxSlots=32)",
        "[INFO ] UDP voice server listening on port",
        "[INFO ] Listening on TCP port",
        "[INFO ] Started ",
    };
    const auto lines = ts.logs().lines();
    auto from = lines.begin();
    for (const auto& step : steps) {
        SCOPED_TRACE(step);
        from = std::find_if(from, lines.end(), [&](const std::string& l) { return l.find(step) != std::string::npos; });
        ASSERT_NE(from, lines.end());
    }
    // The directory cannot be reached from a test, and says so; nothing else may warn.
    EXPECT_EQ(ts.logs().count("[WARN "), ts.logs().count("[WARN ] [GlobalAPI]"));
    EXPECT_EQ(ts.logs().count("[ERROR]"), 0u);

    const auto servers = ts.server().listVirtualServers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]->id(), 1);
    EXPECT_EQ(servers[0]->config().name, "Default Server");
    EXPECT_EQ(servers[0]->config().maxSlots, 32);
    EXPECT_EQ(ts.server().globalApi().totalSlotsConfigured.load(), 32u);
    TestClient client;
    const uint32_t id = client.login(ts.port(), "first");
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(servers[0]->findClient(id));
}

// The console's quit or a signal may come while start-up is still under way.
TEST(Startup, AStopBeforeTheRunEndsTheRunAtOnce) {
    TempDir dir;
    const std::string path = dir.file("server.json");
    std::ofstream(path) << TestServer::baseConfig(dir).dump();
    Server server;
    ASSERT_TRUE(server.init(path));
    server.stop();
    server.run();  // returns instead of serving on
    EXPECT_FALSE(server.running());
}
