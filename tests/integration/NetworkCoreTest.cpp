// The real server on 127.0.0.1: connections, delivery, removal, back-pressure and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "base/Logger.h"
#include "platform/OutputQueue.h"
#include "protocol/PacketReader.h"
#include "protocol/PacketWriter.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

constexpr uint16_t kNumbered = 0x7E02;  // u32 number, then `size` bytes counting up from it

std::vector<uint8_t> numberedFrame(uint32_t i, uint32_t size) {
    PacketWriter w(kNumbered);
    w.writeU32(i);
    for (uint32_t b = 0; b < size; ++b) w.writeU8(static_cast<uint8_t>(i + b));
    return w.build();
}

// Sends `count` numbered frames from a thread of its own inside one output turn, as a worker
// serving a request does; `send` takes each frame.
class TurnSender {
public:
    template <typename Send>
    TurnSender(uint32_t count, uint32_t size, Send send)
        : thread_([=] {
              OutputTurn turn;
              for (uint32_t i = 0; i < count; ++i) send(numberedFrame(i, size));
          }) {}
    ~TurnSender() { thread_.join(); }

private:
    std::thread thread_;
};

// Reads `count` numbered frames and checks their order and content.
void expectNumberedFrames(TestClient& client, uint32_t count, uint32_t size) {
    for (uint32_t i = 0; i < count; ++i) {
        auto frame = client.waitFor(kNumbered, 20s);
        ASSERT_TRUE(frame) << "frame " << i;
        ASSERT_EQ(frame->payload.size(), 4u + size);
        ASSERT_EQ(frame->reader().readU32(), i);
        for (uint32_t b = 0; b < size; b += 4099)
            ASSERT_EQ(frame->payload[4 + b], static_cast<uint8_t>(i + b)) << "byte " << b;
    }
}

}  // namespace

TEST(NetworkCore, ConnectionsAreAcceptedAndBytesReachTheirSession) {
    TestServer ts;
    ASSERT_TRUE(ts.start());

    TestClient a, b;
    const uint32_t idA = a.login(ts.port(), "from a");
    const uint32_t idB = b.login(ts.port(), "from b");
    ASSERT_NE(idA * idB, 0u);
    EXPECT_NE(idA, idB);
    EXPECT_TRUE(ts.logs().waitFor("New connection from 127.0.0.1:"));
    EXPECT_TRUE(ts.logs().waitFor(fmt::format("[VServer 1] Client {} (127.0.0.1) accepted", idA)));

    auto vs = ts.server().findVirtualServer(1);
    ASSERT_TRUE(vs);
    EXPECT_EQ(vs->config().name, "Default Server");
    EXPECT_EQ(vs->clientCount(), 2u);
    EXPECT_EQ(vs->findClient(idA)->info().nickname, "from a");
    EXPECT_EQ(vs->findClient(idB)->info().nickname, "from b");
}

TEST(NetworkCore, ClosedConnectionIsRemovedAndCounted) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    auto vs = ts.server().findVirtualServer(1);

    TestClient a, b;
    ASSERT_TRUE(a.connect(ts.port()));
    ASSERT_NE(b.login(ts.port(), "b"), 0u);  // only the logged-in hear of others
    ASSERT_TRUE(eventually([&] { return vs->clientCount() == 2; }));
    a.close();
    ASSERT_TRUE(eventually([&] { return vs->clientCount() == 1; }));
    EXPECT_TRUE(ts.logs().waitFor("[VServer 1] Client 1 (127.0.0.1) disconnected"));
    // The count is stored after the removal's broadcasts and log line.
    EXPECT_TRUE(eventually([&] { return ts.server().globalApi().currentUsers.load() == 1u; }));
    // The remaining client is told who left.
    auto left = b.waitFor(kClientLeft);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->reader().readU32(), 1u);
}

// Slots go to logins: a connection to a full virtual server is admitted, its login refused.
TEST(NetworkCore, AFullVirtualServerRefusesTheLoginNotTheConnection) {
    TempDir dir;
    auto config = TestServer::baseConfig(dir);
    config["virtualServers"] = {{{"id", 3}, {"name", "Tiny"}, {"maxSlots", 1}}};
    TestServer ts(config);
    ASSERT_TRUE(ts.start());
    auto vs = ts.server().findVirtualServer(3);
    ASSERT_TRUE(vs);

    TestClient first, second;
    ASSERT_NE(first.login(ts.port(), "first"), 0u);
    ASSERT_TRUE(second.connect(ts.port()) && second.hello());
    EXPECT_EQ(vs->clientCount(), 2u);
    ASSERT_TRUE(second.send(PacketWriter(kAuth).writeString("second").writeString("").writeString("")));
    auto refused = second.readFrame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(errorTextsOf({*refused}), std::vector<std::string>{"Server is full"});
    EXPECT_TRUE(second.waitClosed());
    EXPECT_TRUE(ts.logs().waitFor("[VServer 3] Rejected client 2 \xE2\x80\x93 server full"));
    EXPECT_TRUE(ts.logs().waitFor("Disconnecting client 2: Server is full"));
    EXPECT_TRUE(eventually([&] { return vs->clientCount() == 1u; }));
    EXPECT_TRUE(eventually([&] { return ts.server().connectionCount() == 1u; }));  // no record left behind
}

TEST(NetworkCore, OversizedFrameClosesOnlyThatConnection) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    TestClient bad, good;
    ASSERT_TRUE(bad.connect(ts.port()));
    ASSERT_TRUE(good.connect(ts.port()));
    ASSERT_TRUE(bad.sendRaw(rawFrame(kHello, {}, 0x42575343, 1, 0, 0x400001)));
    EXPECT_TRUE(bad.waitClosed());
    EXPECT_TRUE(ts.logs().waitFor("Disconnecting client 1: Oversized packet"));
    EXPECT_TRUE(good.hello());
}

TEST(NetworkCore, QueuedOutputIsFlushedInOrderToASlowReader) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    auto vs = ts.server().findVirtualServer(1);
    TestClient c;
    ASSERT_TRUE(c.connect(ts.port()));
    ASSERT_TRUE(eventually([&] { return vs->findClient(1) != nullptr; }));
    // 6 MiB in one turn: more than the socket buffers, less than the queue cap.
    const std::shared_ptr<ClientLink> link = vs->findClient(1);
    TurnSender sender(96, 64 * 1024, [link](const std::vector<uint8_t>& frame) { link->send(frame); });
    expectNumberedFrames(c, 96, 64 * 1024);
}

TEST(NetworkCore, ClientThatNeverReadsDoesNotStallOthers) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    auto vs = ts.server().findVirtualServer(1);
    TestClient stalled, reader;  // logged in: broadcasts reach only such clients
    ASSERT_NE(stalled.login(ts.port(), "stalled"), 0u);
    ASSERT_NE(reader.login(ts.port(), "reader"), 0u);

    // 40 MiB to everyone: the stalled client passes the cap, the reader gets every frame.
    TurnSender sender(160, 256 * 1024, [vs](const std::vector<uint8_t>& frame) { vs->broadcast(frame, 0); });
    expectNumberedFrames(reader, 160, 256 * 1024);
    EXPECT_TRUE(ts.logs().waitFor("Disconnecting client 1: Send queue overflow"));
    EXPECT_TRUE(eventually([&] { return vs->clientCount() == 1; }));
}

TEST(NetworkCore, StopTwiceLogsOnce) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    ts.server().stop();
    ts.server().stop();
    ts.stop();
    EXPECT_EQ(ts.logs().count("Server stopping..."), 1u);
    EXPECT_EQ(ts.logs().count("Server stopped"), 1u);
    EXPECT_EQ(ts.logs().count("Server run() finished"), 1u);
}

TEST(NetworkCore, BindFailureIsFatal) {
    TestServer holder;
    ASSERT_TRUE(holder.start());
    TempDir dir;
    auto config = TestServer::baseConfig(dir);
    config["server"]["tcpPort"] = holder.port();
    LogCapture logs;
    Server second;
    const std::string path = dir.file("server.json");
    std::ofstream(path) << config.dump();
    EXPECT_FALSE(second.init(path));
    EXPECT_TRUE(logs.waitFor(fmt::format("[FATAL] bind() failed on port {}", holder.port())));
}

TEST(NetworkCore, UnusableDatabaseFailsStartup) {
    TempDir dir;
    auto config = TestServer::baseConfig(dir);
    config["server"]["dbPath"] = dir.path().string();  // a directory, not a database file
    const std::string path = dir.file("server.json");
    std::ofstream(path) << config.dump();
    LogCapture logs;
    Server server;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(server.init(path));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logs.waitFor("[FATAL] Database initialization failed: "));
    EXPECT_NE(err.find("[DB] FATAL: "), std::string::npos);
}

TEST(NetworkCore, AcceptingSurvivesTransientErrors) {
    LogCapture logs;
    // An aborted handshake, a signal and a full descriptor table: accept again; anything else
    // (the listener shut down at stop) ends the loop.
    for (const int error : {ECONNABORTED, EPROTO, EINTR, EMFILE, ENFILE}) EXPECT_TRUE(acceptAgain(error)) << error;
    for (const int error : {EINVAL, EBADF}) EXPECT_FALSE(acceptAgain(error)) << error;
    // Only the shortages are worth a line.
    EXPECT_EQ(logs.count("accept() failed (errno="), 2u);
    EXPECT_EQ(logs.count("accept() failed (errno=24)"), 1u);
}
