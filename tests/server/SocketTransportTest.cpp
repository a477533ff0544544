// The TCP transport's send path and a session over it, on a socketpair without the network
// core: whole frames at once, a peer that never reads, and the coalescing of a worker's turn.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "platform/OutputQueue.h"
#include "protocol/Frame.h"
#include "server/ClientSession.h"
#include "server/SocketTransport.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"

using namespace Brimwell;
using namespace Brimwell::Test;

namespace {

class SessionOnSocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = Socket(fds[1]);
        transport = std::make_shared<SocketTransport>(Socket(fds[0]), "127.0.0.1");
        session = std::make_shared<ClientSession>(transport, 7);
    }

    // True when the peer sees end-of-stream (bytes before it are skipped).
    bool peerSeesEnd() {
        uint8_t buf[4096];
        while (true) {
            const ssize_t n = ::recv(peer.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }

    std::vector<uint8_t> peerReads(size_t count) {
        std::vector<uint8_t> got(count);
        const ssize_t n = ::recv(peer.fd(), got.data(), got.size(), MSG_WAITALL);
        got.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return got;
    }

    LogCapture logs;
    Socket peer;
    std::shared_ptr<SocketTransport> transport;
    std::shared_ptr<ClientSession> session;
};

std::vector<uint8_t> frameOf(uint16_t type, std::vector<uint8_t> payload = {}) {
    return rawFrame(type, payload, kFrameMagic, kProtocolVersion);
}

}  // namespace

TEST_F(SessionOnSocketPair, SendsWholeFramesAndNothingAfterDisconnect) {
    const auto frame = frameOf(0x50, {1, 2, 3});
    session->send(frame);
    EXPECT_EQ(peerReads(frame.size()), frame);

    session->disconnect("Bye");
    session->send(frame);
    EXPECT_TRUE(peerSeesEnd());
    EXPECT_EQ(logs.count("Disconnecting client 7: Bye"), 1u);
}

TEST_F(SessionOnSocketPair, ReceivedBytesReachTheSession) {
    const auto hello = PacketWriter(kHello).build();
    transport->received(*session, hello.data(), hello.size());
    const auto reply = peerReads(kHeaderSize);
    ASSERT_EQ(reply.size(), kHeaderSize);
    EXPECT_EQ(decodeHeader(reply.data()).type, kHelloReply);
}

TEST_F(SessionOnSocketPair, PeerThatNeverReadsNeverBlocksTheSenderAndOverflows) {
    const std::vector<uint8_t> frame = frameOf(0x50, std::vector<uint8_t>(256 * 1024, 1));
    // Far more than the cap; every call must return at once.
    for (int i = 0; i < 64 && session->state() != SessionState::Closed; ++i) session->send(frame);
    EXPECT_EQ(session->state(), SessionState::Closed);
    EXPECT_EQ(logs.count("Disconnecting client 7: Send queue overflow"), 1u);
    EXPECT_EQ(transport->queuedBytes(), 0u);  // the 8 MiB are given back at once
    EXPECT_FALSE(transport->write(frame));    // and nothing is sent after the frame that did not fit
    EXPECT_TRUE(peerSeesEnd());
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
        OutputTurn turn;
        session->send(first);
        session->send(second);
        EXPECT_EQ(::recv(peer.fd(), &probe, 1, MSG_DONTWAIT), -1);  // nothing has left yet
        EXPECT_EQ(transport->queuedBytes(), both.size());
    }
    EXPECT_EQ(peerReads(both.size()), both);
    EXPECT_EQ(transport->queuedBytes(), 0u);

    {
        OutputTurn turn;
        session->send(first);
        session->disconnect("Kicked");
        session->send(second);
    }
    EXPECT_EQ(peerReads(first.size()), first);
    EXPECT_TRUE(peerSeesEnd());
}

// Past the in-turn limit a turn writes as it goes: a reader sees bytes before the turn ends.
TEST_F(SessionOnSocketPair, ALargeTurnWritesAsItGoes) {
    const auto frame = frameOf(0x50, std::vector<uint8_t>(1024, 3));
    OutputTurn turn;
    size_t sent = 0;
    while (sent < OutputTurn::kFlushBytes) {
        session->send(frame);
        sent += frame.size();
    }
    EXPECT_LT(transport->queuedBytes(), sent);
    EXPECT_EQ(peerReads(frame.size()), frame);
}
