// Hostile HTTP input: oversized lines, header floods, broken lengths and idle connections
// cost their sender, and a normal request is served throughout.
#include <gtest/gtest.h>

#include <vector>

#include "web/PanelSupport.h"

namespace Brimwell::Test {
namespace {

using WebPanelLimits = PanelServer;

bool refused(const HttpReply& reply) { return !reply.answered || reply.status == 400; }

TEST_F(WebPanelLimits, OversizedAndMalformedRequestsAreRefused) {
    std::string manyHeaders = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 10000; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    const std::string cases[] = {
        "GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
        "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n",
        manyHeaders + "\r\n",
        "POST /api/login HTTP/1.1\r\nContent-Length: abc\r\n\r\npassword=x",
        "POST /api/login HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\npassword=x",
    };
    for (const std::string& raw : cases) {
        SCOPED_TRACE(raw.substr(0, 40));
        const HttpReply reply = httpExchange(panelPort, raw);
        EXPECT_TRUE(refused(reply)) << reply.status;
        EXPECT_EQ(httpExchange(panelPort, request("GET", "/")).status, 200);
    }
    EXPECT_EQ(httpExchange(panelPort, "POST /api/login HTTP/1.1\r\nContent-Length: abc\r\n\r\n").body, "Bad Request");
}

TEST_F(WebPanelLimits, IdleConnectionsNeitherBlockNorLeak) {
    std::vector<Socket> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(connectTo(panelPort));
        ASSERT_TRUE(idle.back().valid()) << i;
    }
    // Half of them got part of a request line, the rest nothing at all.
    for (size_t i = 0; i < idle.size(); i += 2) ::send(idle[i].fd(), "GET /pan", 8, MSG_NOSIGNAL);
    EXPECT_EQ(httpExchange(panelPort, request("GET", "/")).status, 200);
    EXPECT_EQ(api("dashboard").status, 200);

    // Each idle one is closed without an answer once it has been quiet for the timeout.
    for (auto& socket : idle) {
        std::string answer;
        EXPECT_TRUE(readToClose(socket.fd(), answer, 15s));
        EXPECT_EQ(answer, "");
    }
    EXPECT_TRUE(eventually([&] { return ts->server().webPanel()->openConnectionsForTest() == 0; }));
    EXPECT_EQ(httpExchange(panelPort, request("GET", "/")).status, 200);
}

TEST_F(WebPanelLimits, StopEndsConnectionsInProgress) {
    Socket quiet = connectTo(panelPort);
    ::send(quiet.fd(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    ASSERT_TRUE(eventually([&] { return ts->server().webPanel()->openConnectionsForTest() == 1; }));
    ts->stop();
    std::string answer;
    EXPECT_TRUE(readToClose(quiet.fd(), answer, 1s));
    EXPECT_EQ(answer, "");
}

}  // namespace
}  // namespace Brimwell::Test
