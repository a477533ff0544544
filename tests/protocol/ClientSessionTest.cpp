// The frame parser and the send path of one session over a socketpair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/Logger.h"
#include "protocol/Frame.h"
#include "protocol/PacketReader.h"
#include "server/ClientSession.h"
#include "server/Server.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

// A frame's type and the payload bytes the hook found left after any field the handler read.
struct Dispatched {
    uint16_t type;
    std::vector<uint8_t> payload;
};

class SessionOnSocketPair : public ::testing::Test {
protected:
    // The session owns fds[0] under id 7, which is why the logs say "client 7", and the test reads
    // fds[1]. The hook reads a u32 first for 0x7F7F, so an empty payload of that type throws.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = Socket(fds[1]);
        session = std::make_shared<ClientSession>(Socket(fds[0]), 7, "127.0.0.1");
        server.setPacketHookForTest([this](ClientSession&, uint16_t type, PacketReader& reader) {
            if (type == 0x7F7F) reader.readU32();  // a handler that expects a field
            std::vector<uint8_t> payload;
            while (reader.hasMore()) payload.push_back(reader.readU8());
            dispatched.push_back({type, std::move(payload)});
        });
        session->setServer(&server);
    }

    // Hands bytes straight to onReceive, as if they had arrived on the socket.
    void feed(const std::vector<uint8_t>& bytes) { session->onReceive(bytes.data(), bytes.size()); }

    // True when the peer sees end-of-stream (bytes before it are skipped).
    bool peerSeesEnd() {
        uint8_t buf[4096];
        while (true) {
            const ssize_t n = ::recv(peer.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }

    LogCapture logs;
    Server server;
    Socket peer;
    std::shared_ptr<ClientSession> session;
    std::vector<Dispatched> dispatched;
};

// A well-formed frame with the expected magic and version 1.
std::vector<uint8_t> frameOf(uint16_t type, std::vector<uint8_t> payload = {}, uint8_t flags = 0) {
    return rawFrame(type, payload, kFrameMagic, 1, flags);
}

}  // namespace

// The frame arrives one byte at a time, and nothing may be dispatched until its last byte.
TEST_F(SessionOnSocketPair, FrameSplitAcrossChunksIsDispatchedOnceComplete) {
    const auto bytes = frameOf(0x7001, {1, 2, 3});
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        feed({bytes[i]});
        EXPECT_TRUE(dispatched.empty()) << "after byte " << i;
    }
    feed({bytes.back()});
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].type, 0x7001);
    EXPECT_EQ(dispatched[0].payload, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(SessionOnSocketPair, ManyFramesInOneChunkInOrderWithFlagsIgnored) {
    std::vector<uint8_t> chunk;
    for (uint8_t i = 0; i < 50; ++i) {
        // Frame i has type 0x7000+i, i bytes of value i and flags i, so the payload sizes run from
        // 0 to 49.
        const auto f = frameOf(0x7000 + i, std::vector<uint8_t>(i, i), /*flags=*/i);
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    // Plus half of one more frame, finished by the next chunk.
    const auto tail = frameOf(0x7100, {9, 9, 9, 9});
    // The first 14 bytes of the 0x7100 frame must stay buffered until the next feed completes it.
    chunk.insert(chunk.end(), tail.begin(), tail.begin() + 14);
    feed(chunk);
    ASSERT_EQ(dispatched.size(), 50u);
    for (uint8_t i = 0; i < 50; ++i) {
        EXPECT_EQ(dispatched[i].type, 0x7000 + i);
        EXPECT_EQ(dispatched[i].payload.size(), i);
    }
    feed(std::vector<uint8_t>(tail.begin() + 14, tail.end()));
    ASSERT_EQ(dispatched.size(), 51u);
    EXPECT_EQ(dispatched[50].payload, (std::vector<uint8_t>{9, 9, 9, 9}));
}

TEST_F(SessionOnSocketPair, FramingErrorsDisconnectWithTheirReason) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string warn;
        std::string reason;
    };
    // The sizes in the messages are limit+1: 4194305 for kMaxPayload and 524289 for the pre-login
    // limit. Only the magic warning is expected for the first case, although its version is also
    // wrong.
    const std::vector<Case> cases = {
        {"bad magic and bad version", rawFrame(1, {}, 0x11223344, 9),
         "Client 7: bad magic 11223344 \xE2\x80\x93 disconnecting", "Disconnecting client 7: Protocol error"},
        {"bad version", rawFrame(1, {}, kFrameMagic, 2), "Client 7: version mismatch 2",
         "Disconnecting client 7: Version mismatch"},
        {"oversized", rawFrame(1, {}, kFrameMagic, 1, 0, kMaxPayload + 1), "Client 7: oversized packet 4194305 bytes",
         "Disconnecting client 7: Oversized packet"},
        {"over the limit before login", rawFrame(1, {}, kFrameMagic, 1, 0, ClientSession::kMaxPayloadBeforeLogin + 1),
         "Client 7: oversized packet 524289 bytes", "Disconnecting client 7: Oversized packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dispatched.clear();
        // SetUp runs again for a fresh session and peer. The log capture persists, so the reason
        // is counted as a difference from before.
        SetUp();
        const size_t reasonsBefore = logs.count(c.reason);
        // A good frame after the bad header must never be parsed.
        auto bytes = c.bytes;
        const auto good = frameOf(0x7001);
        bytes.insert(bytes.end(), good.begin(), good.end());
        // The good frame is appended to the bad header and then fed again on its own; neither copy
        // may be dispatched.
        feed(bytes);
        feed(good);
        EXPECT_TRUE(dispatched.empty());
        EXPECT_EQ(session->state(), SessionState::Closed);
        EXPECT_EQ(logs.count(c.warn), 1u);
        EXPECT_EQ(logs.count(c.reason) - reasonsBefore, 1u);
        EXPECT_TRUE(peerSeesEnd());
    }
}

// Payloads exactly at each limit pass. The larger limit applies only once the state is
// Authenticated.
TEST_F(SessionOnSocketPair, LargestPayloadsAreAcceptedBeforeAndAfterLogin) {
    feed(frameOf(0x7002, std::vector<uint8_t>(ClientSession::kMaxPayloadBeforeLogin, 0x5A)));
    session->setState(SessionState::Authenticated);
    feed(frameOf(0x7002, std::vector<uint8_t>(kMaxPayload, 0x5A)));
    ASSERT_EQ(dispatched.size(), 2u);
    EXPECT_EQ(dispatched[0].payload.size(), ClientSession::kMaxPayloadBeforeLogin);
    EXPECT_EQ(dispatched[1].payload.size(), kMaxPayload);
    EXPECT_NE(session->state(), SessionState::Closed);
}

// The 0x7F7F frame is never recorded because the hook throws before its push_back. The next frame
// in the same chunk is still dispatched.
TEST_F(SessionOnSocketPair, HandlerErrorIsLoggedAndTheConnectionKept) {
    std::vector<uint8_t> chunk = frameOf(0x7F7F);  // empty payload, handler reads a u32
    const auto next = frameOf(0x7003, {4});
    chunk.insert(chunk.end(), next.begin(), next.end());
    feed(chunk);
    EXPECT_EQ(logs.count("Client 7: packet processing error: PacketReader: buffer underflow"), 1u);
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].type, 0x7003);
    EXPECT_NE(session->state(), SessionState::Closed);
}

TEST_F(SessionOnSocketPair, UnknownCodesAreTracedAndIgnored) {
    // A server with no hook, with the threshold raised to TRACE so the unhandled-type lines are
    // logged and then set back to INFO.
    Server bare;  // no hook: every code is unknown so far
    session->setServer(&bare);
    Logger::instance().setThresholdForTest(LogLevel::TRACE);
    for (uint16_t type : {0x0000, 0x0002, 0x00F2, 0xFFFF}) feed(frameOf(type));
    Logger::instance().setThresholdForTest(LogLevel::INFO);
    EXPECT_EQ(logs.count("Client 7: unhandled message type 0000"), 1u);
    EXPECT_EQ(logs.count("Client 7: unhandled message type 00F2"), 1u);
    EXPECT_EQ(logs.count("Client 7: unhandled message type FFFF"), 1u);
    EXPECT_NE(session->state(), SessionState::Closed);
}

TEST_F(SessionOnSocketPair, SendsWholeFramesAndNothingAfterDisconnect) {
    const auto frame = frameOf(0x50, {1, 2, 3});
    session->send(frame);
    std::vector<uint8_t> got(frame.size());
    ASSERT_EQ(::recv(peer.fd(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(frame.size()));
    EXPECT_EQ(got, frame);

    // The second disconnect and the send after it must have no effect; the peer sees only
    // end-of-stream.
    session->disconnect("Bye");
    session->disconnect("Again");
    session->send(frame);
    EXPECT_TRUE(peerSeesEnd());
    EXPECT_EQ(logs.count("Disconnecting client 7: Bye"), 1u);
    EXPECT_EQ(logs.count("Again"), 0u);
}

TEST_F(SessionOnSocketPair, PeerThatNeverReadsNeverBlocksTheSenderAndOverflows) {
    // 64 frames of 256 KiB is 16 MiB, far past both the socket buffer and the queue cap. The loop
    // stops once the session closes, and the queue must then be empty.
    const std::vector<uint8_t> frame = frameOf(0x50, std::vector<uint8_t>(256 * 1024, 1));
    // Far more than the cap; every call must return at once.
    for (int i = 0; i < 64 && session->state() != SessionState::Closed; ++i) session->send(frame);
    EXPECT_EQ(session->state(), SessionState::Closed);
    EXPECT_EQ(logs.count("Disconnecting client 7: Send queue overflow"), 1u);
    EXPECT_EQ(session->queuedBytesForTest(), 0u);
}

// Frames sent during a worker's turn leave together when it ends, in order, also around a
// disconnect in the middle of the turn (a kick notice must still arrive before the end).
TEST_F(SessionOnSocketPair, FramesOfOneTurnLeaveTogetherAtItsEnd) {
    const auto first = frameOf(0x50, {1});
    const auto second = frameOf(0x51, {2, 2});
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    uint8_t probe = 0;
    {
        // Frames sent while the turn object is in scope stay queued and leave only when it is
        // destroyed.
        OutputTurn turn;
        session->send(first);
        session->send(second);
        EXPECT_EQ(::recv(peer.fd(), &probe, 1, MSG_DONTWAIT), -1);  // nothing has left yet
        EXPECT_EQ(session->queuedBytesForTest(), both.size());
    }
    std::vector<uint8_t> got(both.size());
    ASSERT_EQ(::recv(peer.fd(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, both);
    EXPECT_EQ(session->queuedBytesForTest(), 0u);

    {
        // A disconnect in the middle of a turn still delivers the frame queued before it. The
        // frame sent after it is dropped, and then the stream ends.
        OutputTurn turn;
        session->send(first);
        session->disconnect("Kicked");
        session->send(second);
    }
    std::vector<uint8_t> last(first.size());
    ASSERT_EQ(::recv(peer.fd(), last.data(), last.size(), MSG_WAITALL), static_cast<ssize_t>(last.size()));
    EXPECT_EQ(last, first);
    EXPECT_TRUE(peerSeesEnd());
}
