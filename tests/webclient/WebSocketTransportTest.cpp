// The browser's transport on a socket pair, without a server: what it puts on the wire, and
// how its voice backlog stays bounded while the session's own frames still go out.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/Socket.h"
#include "voice/UdpVoiceServer.h"
#include "webclient/WebSocketTransport.h"

namespace Brimwell {
namespace {

struct Pair {
    Socket near;  // the transport's
    Socket far;   // the browser's
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        near = Socket(fds[0]);
        far = Socket(fds[1]);
    }
    std::vector<uint8_t> readAll() const {
        std::vector<uint8_t> out;
        uint8_t chunk[65536];
        ssize_t n;
        while ((n = ::recv(far.fd(), chunk, sizeof chunk, 0)) > 0) out.insert(out.end(), chunk, chunk + n);
        return out;
    }
};

TEST(WebSocketTransport, FramesAreOneBinaryMessageAndTheCloseCarriesTheReason) {
    Pair pair;
    UdpVoiceServer voice;
    auto transport = std::make_shared<WebSocketTransport>(std::move(pair.near), "127.0.0.1", voice);
    const std::vector<uint8_t> frames(300, 0x43);
    ASSERT_TRUE(transport->write(frames));
    transport->close("Kicked: spam");
    transport->close("Later");  // one Close frame only
    const std::vector<uint8_t> wire = pair.readAll();
    std::vector<uint8_t> expected = {0x82, 126, 0x01, 0x2C};
    expected.insert(expected.end(), frames.begin(), frames.end());
    const std::string close = "\x88\x0E\x03\xE8Kicked: spam";
    expected.insert(expected.end(), close.begin(), close.end());
    EXPECT_EQ(wire, expected);
}

TEST(WebSocketTransport, VoiceToASlowReaderIsDroppedNeverQueuedPastItsBacklog) {
    Pair pair;
    const int small = 4096;
    ::setsockopt(pair.near.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    UdpVoiceServer voice;
    auto transport = std::make_shared<WebSocketTransport>(std::move(pair.near), "127.0.0.1", voice);
    const std::vector<uint8_t> datagram(1940, 0x11);
    int delivered = 0;
    while (transport->deliverVoice(datagram)) ASSERT_LT(++delivered, 10'000);
    // The kernel took a little, the backlog the rest; then voice stops, nothing else does.
    EXPECT_LE(transport->queuedBytes(), WebSocketTransport::kVoiceBacklog + datagram.size() + 4);
    EXPECT_FALSE(transport->deliverVoice(datagram));
    EXPECT_TRUE(transport->write(std::vector<uint8_t>(12, 0x43)));
    EXPECT_GT(transport->queuedBytes(), WebSocketTransport::kVoiceBacklog);
}

}  // namespace
}  // namespace Brimwell
