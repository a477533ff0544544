// Unfinished frames against the real server on 127.0.0.1: the memory they hold together is
// capped (the largest goes), each must complete in time, the count stays exact as connections
// close mid-frame, and frames cut into many receives arrive whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "protocol/Frame.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "support/WireCodes.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr uint16_t kUnknownType = 0x7FF0;  // served by nobody: a complete one is dropped quietly

std::atomic<int64_t> fakeNow{kSecond};
int64_t fakeClock() { return fakeNow.load(); }

nlohmann::json configWith(const TempDir& dir, const nlohmann::json& server) {
    nlohmann::json config = TestServer::baseConfig(dir);
    config["server"].update(server);
    return config;
}

std::vector<uint8_t> unknownFrame(size_t payload) {
    return rawFrame(kUnknownType, std::vector<uint8_t>(payload, 0x5A));
}

// The session of a logged-in client, for what the server knows of its unfinished frame.
std::shared_ptr<ClientSession> sessionOf(TestServer& ts, uint32_t clientId) {
    return std::dynamic_pointer_cast<ClientSession>(ts.server().firstVirtualServer()->findClient(clientId));
}

std::span<const uint8_t> part(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return std::span(bytes).subspan(from, to - from);
}

}  // namespace

TEST(UnfinishedFrames, PastTheSharedLimitTheLargestConnectionCloses) {
    TempDir dir;
    TestServer ts(configWith(dir, {{"maxUnfinishedFrameMiB", 1}}));
    ASSERT_TRUE(ts.start());
    TestClient observer, small, large;
    ASSERT_NE(observer.login(ts.port(), "observer"), 0u);
    ASSERT_NE(small.login(ts.port(), "small"), 0u);
    const uint32_t largeId = large.login(ts.port(), "large");
    ASSERT_NE(largeId, 0u);

    const auto smallFrame = unknownFrame(1000);
    ASSERT_TRUE(small.sendRaw(part(smallFrame, 0, 500)));
    ASSERT_TRUE(eventually([&] { return ts.server().unfinishedFrameBytes() >= 500; }));
    // 1.5 MiB of a 3 MiB frame: the server cuts it off on the way.
    const auto largeFrame = unknownFrame(3u << 20);
    large.sendRaw(part(largeFrame, 0, 3u << 19));  // may fail once the server has closed it
    EXPECT_TRUE(large.waitClosed());
    EXPECT_TRUE(ts.logs().waitFor(fmt::format("Disconnecting client {}: Unfinished data limit", largeId)));
    EXPECT_EQ(ts.logs().count("unfinished frames of all clients pass 1 MiB"), 1u);
    ASSERT_TRUE(eventually([&] { return ts.server().connectionCount() == 2u; }));

    // The smaller frame completes and its sender is served as before; so is the observer.
    ASSERT_TRUE(small.sendRaw(part(smallFrame, 500, smallFrame.size())));
    small.framesBeforeSync();
    observer.framesBeforeSync();
    EXPECT_EQ(ts.server().unfinishedFrameBytes(), 0);

    // Connections that end mid-frame, each way, leave nothing counted.
    ASSERT_TRUE(small.sendRaw(part(smallFrame, 0, 700)));
    ASSERT_TRUE(observer.sendRaw(part(smallFrame, 0, 300)));
    ASSERT_TRUE(eventually([&] { return ts.server().unfinishedFrameBytes() >= 1000; }));
    small.close();
    observer.close();
    EXPECT_TRUE(eventually([&] { return ts.server().connectionCount() == 0u; }));
    EXPECT_EQ(ts.server().unfinishedFrameBytes(), 0);
}

// The deadline runs from a frame's first bytes: a frame completed in time costs nothing, and
// the next frame begun in the same chunk gets its own time.
TEST(UnfinishedFrames, AFrameMustCompleteWithinThirtySecondsOfItsStart) {
    TempDir dir;
    fakeNow = kSecond;
    TestServer ts(configWith(dir, nlohmann::json::object()), ServerOptions{.clock = fakeClock});
    ASSERT_TRUE(ts.start());
    TestClient stalled, slow;
    const uint32_t stalledId = stalled.login(ts.port(), "stalled");
    const uint32_t slowId = slow.login(ts.port(), "slow");
    ASSERT_NE(stalledId, 0u);
    ASSERT_NE(slowId, 0u);
    const auto slowSession = sessionOf(ts, slowId);
    ASSERT_TRUE(slowSession);

    const auto frame = unknownFrame(100);
    ASSERT_TRUE(stalled.sendRaw(part(frame, 0, 30)));
    ASSERT_TRUE(slow.sendRaw(part(frame, 0, 30)));
    ASSERT_TRUE(eventually([&] { return ts.server().unfinishedFrameBytes() >= 60; }));

    fakeNow += 29 * kSecond;
    std::vector<uint8_t> rest(frame.begin() + 30, frame.end());
    rest.insert(rest.end(), frame.begin(), frame.begin() + 30);  // and the next frame begins
    ASSERT_TRUE(slow.sendRaw(rest));
    ASSERT_TRUE(eventually([&] { return slowSession->unfinishedSince() == fakeNow.load(); }));
    ts.server().sweepUnfinishedFrames();
    EXPECT_EQ(ts.logs().count("Frame timeout"), 0u);

    fakeNow += 2 * kSecond;  // 31 s after the first frames began, 2 s into the slow one's second
    ts.server().sweepUnfinishedFrames();
    EXPECT_TRUE(stalled.waitClosed());
    EXPECT_TRUE(ts.logs().waitFor(fmt::format("Client {}: frame unfinished after 30 s", stalledId)));
    EXPECT_TRUE(ts.logs().waitFor(fmt::format("Disconnecting client {}: Frame timeout", stalledId)));
    ASSERT_TRUE(slow.sendRaw(part(frame, 30, frame.size())));
    slow.framesBeforeSync();
    EXPECT_EQ(ts.logs().count("Frame timeout"), 1u);
}

// Two senders' chat frames cut into receives of a few bytes each, interleaved, so the workers'
// shared receive buffers carry pieces of both in turn: each text arrives whole.
TEST(UnfinishedFrames, FramesCutIntoManyReceivesArriveWhole) {
    TestServer ts;
    ASSERT_TRUE(ts.start());
    TestClient observer, first, second;
    ASSERT_NE(observer.login(ts.port(), "observer"), 0u);
    ASSERT_NE(first.login(ts.port(), "first"), 0u);
    ASSERT_NE(second.login(ts.port(), "second"), 0u);
    observer.framesBeforeSync();

    const std::string textA(4000, 'a'), textB(3999, 'b');
    const auto frameA = PacketWriter(kChatSend).writeString(textA).build();
    const auto frameB = PacketWriter(kChatSend).writeString(textB).build();
    for (size_t at = 0, step = 1; at < std::max(frameA.size(), frameB.size()); at += step, step = step % 7 + 1) {
        if (at < frameA.size()) {
            ASSERT_TRUE(first.sendRaw(part(frameA, at, std::min(at + step, frameA.size()))));
        }
        if (at < frameB.size()) {
            ASSERT_TRUE(second.sendRaw(part(frameB, at, std::min(at + step, frameB.size()))));
        }
    }
    first.framesBeforeSync();
    second.framesBeforeSync();
    std::vector<std::string> texts;
    for (const Frame& f : observer.framesBeforeSync()) {
        if (f.type != kChatMessage) continue;
        PacketReader r = f.reader();
        r.readU32();
        r.readU16();
        r.readString();
        texts.push_back(r.readString());
    }
    std::ranges::sort(texts);
    EXPECT_EQ(texts, (std::vector<std::string>{textA, textB}));
    EXPECT_EQ(ts.server().unfinishedFrameBytes(), 0);
}
